// Fuzz target: counting change notifications in a routing-socket datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/net_change_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int changes = count_net_change_messages(std::span<const uint8_t>(data, size));
  if (changes < 0 || static_cast<size_t>(changes) > size / 16) __builtin_trap();
  return 0;
}
