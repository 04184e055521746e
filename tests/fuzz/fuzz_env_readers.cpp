// The environment readers parse text that comes from outside the program: every
// value must give an answer inside the reader's contract, never a crash.
// The parsers are fuzzed on the text itself; the lookup is fuzzed through one
// environment entry that this target owns and rewrites in place (putenv keeps
// the caller's buffer), because glibc keeps a copy of every string ever given
// to setenv and a long run would grow by one copy per input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "alac/apple_oracle_runtime.h"
#include "core/env.h"

namespace {

constexpr const char* kName = "DUV_FUZZ_VALUE";

// Makes the variable read `value`; the entry's buffer grows only to the longest input.
void put_value(const std::string& value) {
  static std::vector<char> entry;
  const std::string text = std::string(kName) + "=" + value;
  if (text.size() + 1 > entry.size()) {
    std::vector<char> bigger(text.begin(), text.end());
    bigger.push_back('\0');
    if (putenv(bigger.data()) != 0) std::abort();
    entry.swap(bigger);  // the environment now points at the new buffer: the old one may go
    return;
  }
  std::copy(text.begin(), text.end(), entry.begin());
  entry[text.size()] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, value.find('\0'));  // an environment value ends at its first NUL
  const char* text = value.c_str();
  const bool flag = parse_env_flag(text);
  const bool basic = parse_env_flag_basic(text);
  const bool exact = parse_env_flag_exact(text);
  // Every exact spelling is a basic one, and every basic one a flag.
  if ((exact && !basic) || (basic && !flag)) std::abort();
  const uint64_t number = parse_env_u64(text, 7, 2, 5000);
  if (number != 7 && (number < 2 || number > 5000)) std::abort();
  const int positive = parse_env_int(text, 9);
  if (positive <= 0) std::abort();
  // The oracle's settings: 0 always means the default.
  const uint64_t oracle = parse_oracle_setting_u64(text, 8);
  if (oracle == 0) std::abort();

  // Each reader is its lookup and its parser: the same answers through the environment.
  put_value(value);
  if (env_flag(kName) != flag || env_flag_basic(kName) != basic || env_flag_exact(kName) != exact) std::abort();
  if (env_u64(kName, 7, 2, 5000) != number || env_int(kName, 9) != positive) std::abort();
  if (oracle_setting_u64(kName, 8) != oracle) std::abort();
  return 0;
}
