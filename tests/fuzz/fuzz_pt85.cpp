// Retransmission requests arrive from the network: the parser and the reply
// builder must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/rtx_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (bool from_receiver : {false, true}) {
    std::optional<Pt85Request> request = parse_pt85_request(bytes, from_receiver);
    if (!request) continue;
    if (request->count < 1 || request->count > kPt85MaxCount) __builtin_trap();
    RtpWirePacket cached;
    cached.wire.assign(bytes.begin(), bytes.end());
    cached.sequence = request->start_sequence;
    std::string reason;
    (void)verify_cached_rtp_packet(cached, request->start_sequence, &reason);
    std::vector<uint8_t> reply = build_pt86_reply(0, request->start_sequence, cached);
    if (reply.size() != size + kPt86HeaderLength) __builtin_trap();
  }
  return 0;
}
