// The environment readers parse text that comes from outside the program: every
// value must give an answer inside the reader's contract, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alac/apple_oracle_runtime.h"
#include "core/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, value.find('\0'));
  setenv("DUV_FUZZ_VALUE", value.c_str(), 1);
  (void)env_flag("DUV_FUZZ_VALUE");
  (void)env_flag_basic("DUV_FUZZ_VALUE");
  (void)env_flag_exact("DUV_FUZZ_VALUE");
  const uint64_t number = env_u64("DUV_FUZZ_VALUE", 7, 2, 5000);
  if (number != 7 && (number < 2 || number > 5000)) std::abort();
  const int positive = env_int("DUV_FUZZ_VALUE", 9);
  if (positive <= 0) std::abort();
  // The oracle's settings: 0 always means the default.
  if (oracle_setting_u64("DUV_FUZZ_VALUE", 8) == 0) std::abort();
  return 0;
}
