// Timing-port datagrams arrive from the network: the reply builder and the
// receiver clock observer must hold for any bytes, and no reply may be longer
// than the datagram that asked for it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/receiver_pll.h"
#include "rtp/timing_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::vector<uint8_t> reply = build_timing_reply_with(bytes, [] { return uint64_t{0x0102030405060708}; });
  if (reply.size() > size) __builtin_trap();
  static int64_t arrival_ns = 0;
  arrival_ns += 500'000'000;
  observe_timing_request_at(receiver_pll_observer(), bytes, arrival_ns, arrival_ns);
  return 0;
}
