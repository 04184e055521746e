#pragma once
// The command-line self test of the own ALAC352 encoder: cookie, fmtp text,
// the Rice residual battery, a hybrid encode with its round trips and a direct
// compressed encode of one synthetic block. Each step prints one line to
// standard output when print is true. Returns the exit code: 0 pass, 1 a basic
// check failed, 2 the lab mode's compressed packet failed, 3 the escape
// packet failed. Runs on the main thread before anything else; starts nothing.
[[nodiscard]] int run_alac352_selftest(bool print);
