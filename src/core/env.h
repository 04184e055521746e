#pragma once
// Environment switch readers. Each reads the process environment at every call
// (nothing is cached), keeps no state, never logs and may run on any thread.
#include <cstdint>

// True for "1", "true", "yes", "on", "debug", "trace" in any ASCII letter case.
[[nodiscard]] bool env_flag(const char* name);
// True for "1", "true", "yes", "on" in any ASCII letter case.
[[nodiscard]] bool env_flag_basic(const char* name);
// True only for "1", "true", "TRUE", "yes", "YES", "on", "ON".
[[nodiscard]] bool env_flag_exact(const char* name);
// Decimal value parsed as strtoull does, clamped to [minimum, maximum];
// the default (returned unclamped) when unset, empty or without a digit.
[[nodiscard]] uint64_t env_u64(const char* name, uint64_t default_value, uint64_t minimum, uint64_t maximum);
// Positive signed 32-bit decimal value; the default when unset, empty, not a
// number, outside the 32-bit range, or not positive.
[[nodiscard]] int env_int(const char* name, int default_value);
