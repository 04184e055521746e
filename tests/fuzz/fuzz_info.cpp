// The GET /info reply reader over arbitrary property-list bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "control/receiver_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReceiverInfo info;
  std::string error;
  (void)parse_info_response(std::span<const uint8_t>(data, size), info, error);
  return 0;
}
