/*
 * Turns environment text into flags and bounded numbers. Each reader at the end passes what getenv
 * returns, null when the variable is unset, to the matching parser, and the parser's null test is
 * what makes an unset variable read as false or as the default.
 */
#include "core/env.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Changes only A to Z, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole text must match, so "on " with a trailing blank is false.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

bool parse_env_flag(const char* value) {
  if (value == nullptr) return false;
  return is_one_of(ascii_lower(value), {"1", "true", "yes", "on", "debug", "trace"});
}

bool parse_env_flag_basic(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  return is_one_of(ascii_lower(value), {"1", "true", "yes", "on"});
}

bool parse_env_flag_exact(const char* value) {
  if (value == nullptr) return false;
  return is_one_of(value, {"1", "true", "TRUE", "yes", "YES", "on", "ON"});
}

uint64_t parse_env_u64(const char* value, uint64_t default_value, uint64_t minimum, uint64_t maximum) {
  if (value == nullptr || *value == '\0') return default_value;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(value, &end, 10);
  if (end == value) return default_value;  // no digit at all
  // Overflow makes strtoull return its largest value, which the clamp then lowers to maximum. With
  // limits 5 and 100, "3" gives 5, "250" gives 100 and "12ms" gives 12.
  uint64_t result = parsed;
  if (result < minimum) result = minimum;
  if (result > maximum) result = maximum;
  return result;
}

int parse_env_int(const char* value, int default_value) {
  if (value == nullptr || *value == '\0') return default_value;
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(value, &end, 10);
  // Out-of-range text gives the default here instead of a limit, while text after the digits is
  // ignored: "20ms" gives 20.
  if (end == value || errno == ERANGE) return default_value;
  if (parsed < INT_MIN || parsed > INT_MAX) return default_value;
  if (parsed <= 0) return default_value;
  return static_cast<int>(parsed);
}

bool env_flag(const char* name) { return parse_env_flag(std::getenv(name)); }

bool env_flag_basic(const char* name) { return parse_env_flag_basic(std::getenv(name)); }

bool env_flag_exact(const char* name) { return parse_env_flag_exact(std::getenv(name)); }

uint64_t env_u64(const char* name, uint64_t default_value, uint64_t minimum, uint64_t maximum) {
  if (name == nullptr || *name == '\0') return default_value;
  return parse_env_u64(std::getenv(name), default_value, minimum, maximum);
}

int env_int(const char* name, int default_value) { return parse_env_int(std::getenv(name), default_value); }
