#pragma once
// Environment switch readers. Each reads the process environment at every call
// (nothing is cached), keeps no state, never logs and may run on any thread.
// Each reader is the variable's lookup followed by a parser of its text; the
// parsers are public so the text can be judged without touching the
// environment (glibc keeps every string ever given to setenv).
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

// The parsers behind the readers above, on the variable's text (nullptr when
// the variable is unset), with the same answers.
[[nodiscard]] bool parse_env_flag(const char* value);
[[nodiscard]] bool parse_env_flag_basic(const char* value);
[[nodiscard]] bool parse_env_flag_exact(const char* value);
[[nodiscard]] uint64_t parse_env_u64(const char* value, uint64_t default_value, uint64_t minimum, uint64_t maximum);
[[nodiscard]] int parse_env_int(const char* value, int default_value);
