/*
 * Answers timing datagrams by echoing the requester's own timestamp and adding local clock
 * readings. build_timing_reply_with chooses the layout and checks the length, which the two
 * builders rely on when they index the request. The self test sends a fixed request down the same
 * path with the real clock.
 */
#include "rtp/timing_reply.h"

#include <algorithm>

#include "core/text.h"
#include "core/wire_bytes.h"
#include "rtp/time_sync.h"

namespace {

std::vector<uint8_t> build_pt83(std::span<const uint8_t> request, const NtpClock& clock) {
  std::vector<uint8_t> reply(kTimingReplyLength);
  reply[0] = 0x80;
  reply[1] = 0xD3;
  std::copy(request.begin() + 2, request.begin() + 8, reply.begin() + 2);
  // The request's last eight bytes, its send time, come back as the origin time, which lets the
  // requester work out the round trip.
  std::copy(request.begin() + 24, request.begin() + 32, reply.begin() + 8);
  uint64_t received = clock();
  put_be64(reply, 16, received);
  // The clock is read again, as late as possible, so the send time does not precede the work of
  // building the reply.
  put_be64(reply, 24, clock());
  return reply;
}

std::vector<uint8_t> build_ntp_server_reply(std::span<const uint8_t> request, const NtpClock& clock) {
  std::vector<uint8_t> reply(kNtpReplyLength);
  // Keeps the requester's version bits and sets mode 4, server: 0x23 is answered with 0x24.
  reply[0] = static_cast<uint8_t>((request[0] & 0x38) | 0x04);
  reply[1] = 1;
  reply[2] = request[2];
  reply[3] = 0xEC;
  const char* reference_id = "QONT";
  std::copy(reference_id, reference_id + 4, reply.begin() + 12);
  // One reading serves as both the reference time and the receive time.
  uint64_t first = clock();
  put_be64(reply, 16, first);
  std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
  put_be64(reply, 32, first);
  put_be64(reply, 40, clock());
  return reply;
}

}  // namespace

bool is_timing_request(std::span<const uint8_t> d) { return d.size() >= 32 && d[0] == 0x80 && d[1] == 0xD2; }

std::vector<uint8_t> build_timing_reply_with(std::span<const uint8_t> datagram, const NtpClock& clock) {
  // This test must come first: a 48-byte datagram starting 80 D2 would otherwise get the NTP
  // reply.
  if (is_timing_request(datagram)) return build_pt83(datagram, clock);
  if (datagram.size() < kNtpReplyLength) return {};
  return build_ntp_server_reply(datagram, clock);
}

std::vector<uint8_t> build_timing_reply(std::span<const uint8_t> datagram) {
  return build_timing_reply_with(datagram, ntp_time_now);
}

TimingSelfTest run_timing_reply_self_test() {
  std::vector<uint8_t> request(32, 0);
  const uint8_t head[] = {0x80, 0xD2, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04};
  const uint8_t origin[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::copy(std::begin(head), std::end(head), request.begin());
  std::copy(std::begin(origin), std::end(origin), request.begin() + 24);
  std::vector<uint8_t> reply = build_timing_reply(request);

  TimingSelfTest t;
  // The size tests guard the indexing, since a refused request yields an empty reply.
  t.seq_copied = reply.size() >= 4 && reply[2] == 0x12 && reply[3] == 0x34;
  t.cookie_copied = reply.size() >= 8 && std::equal(reply.begin() + 4, reply.begin() + 8, request.begin() + 4);
  t.origin_copied = reply.size() >= 16 && std::equal(reply.begin() + 8, reply.begin() + 16, request.begin() + 24);
  t.response_header = reply.size() >= 2 ? hex_dump_prefix(reply, 2) : "none";
  t.passed = reply.size() == 32 && reply[0] == 0x80 && reply[1] == 0xD3 && t.seq_copied && t.origin_copied;
  return t;
}
