// The GET /info reply reader over arbitrary property-list bytes, and the
// device identity a connect takes from it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control/receiver_info.h"
#include "session/connect_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReceiverInfo info;
  std::string error;
  (void)parse_info_response(std::span<const uint8_t>(data, size), info, error);
  (void)info_identity(std::vector<uint8_t>(data, data + size));
  return 0;
}
