// The SETUP1 and SETUP2 reply readers over arbitrary property-list bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "control/setup_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  std::string error;
  uint16_t event_port = 0;
  (void)parse_setup1_response(body, event_port, error);
  Setup2Reply reply;
  (void)parse_setup2_response(body, reply, error);
  return 0;
}
