#pragma once
// Runs the own ALAC352 encoder's self test; each check prints one line when
// asked. Returns the process exit code: 0 pass, 1 basic check failed, 2 or 3
// escape or compressed packet check failed. Starts no thread.
[[nodiscard]] int run_alac352_selftest(bool print);
