// The address field's text comes from the user: every text either names a
// receiver (a numeric address, or a host name of plain labels) or is refused,
// never a crash, and a numeric address always gives a manual record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/endpoint.h"
#include "net/typed_receiver_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto typed = parse_typed_receiver_address(text);
  if (!typed) return 0;
  if (typed->address.empty()) std::abort();
  if (typed->host_name) {
    for (const char c : typed->address) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.';
      if (!plain) std::abort();
    }
    return 0;
  }
  if (!is_ipv4_literal(typed->address) && !is_ipv6_literal(typed->address)) std::abort();
  const ReceiverRecord manual = receiver_for_typed_address({}, *typed, /*prefer_ipv6=*/false);
  if (manual.addrs.size() != 1 || manual.addrs.front() != typed->address) std::abort();
  return 0;
}
