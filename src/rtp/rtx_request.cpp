/*
 * Parses retransmission requests, checks a cached datagram against the number asked for, and wraps
 * it in a reply. A parsed request names a range, while the check and the reply builder each handle
 * one packet, and the builder does no checking itself. The only state is the atomic counter that
 * numbers outgoing requests.
 */
#include "rtp/rtx_request.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/wire_bytes.h"

std::atomic<uint16_t> g_pt85_request_sequence{0xB003};

namespace {

// Keeps a count within 1 to 256: 0 becomes 1 and 300 becomes 256.
uint16_t clamp_count(uint16_t count) {
  if (count == 0) return 1;
  return count > kPt85MaxCount ? kPt85MaxCount : count;
}

}  // namespace

std::optional<Pt85Request> parse_pt85_request(std::span<const uint8_t> d, bool from_receiver) {
  if (d.size() < 8) return std::nullopt;
  // Requires RTP version 2 with no extension and no CSRC entries; the padding bit is not looked
  // at.
  if ((d[0] & 0xC0) != 0x80 || (d[0] & 0x1F) != 0) return std::nullopt;
  // The mask drops the marker bit, so both 0xD5 and 0x55 pass as type 85.
  if ((d[1] & 0x7F) != 85) return std::nullopt;
  Pt85Request request;
  // Datagrams of 8 to 11 bytes are too short for fields at 8 and 10, so theirs are read at 4 and
  // 6.
  if (d.size() < 12) {
    request.start_sequence = get_be16(d, 4);
    request.count = clamp_count(get_be16(d, 6));
    request.parse_shape = from_receiver ? "legacy_receiver_offsets_4_6" : "legacy_lab_offsets_4_6";
    return request;
  }
  request.start_sequence = get_be16(d, 8);
  request.count = clamp_count(get_be16(d, 10));
  request.canonical_offsets = true;
  request.parse_shape = from_receiver ? "raop_8byte_header_offsets_8_10" : "local_or_lab_8byte_header_offsets_8_10";
  request.parse_shape += (d[1] & 0x80) != 0 ? "_marker" : "_markerless_tolerated";
  return request;
}

bool verify_cached_rtp_packet(const RtpWirePacket& cached, uint16_t requested, std::string* reason) {
  auto fail = [&](std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return false;
  };
  const std::vector<uint8_t>& w = cached.wire;
  // The length test comes first because the later ones index into the header.
  if (w.size() < kRtpHeaderLength) return fail("wire_too_short");
  if ((w[0] & 0xC0) != 0x80) return fail("not_rtp_v2");
  if ((w[0] & 0x1F) != 0) return fail("unexpected_csrc_or_extension");
  unsigned wire_type = w[1] & 0x7F;
  if (wire_type != cached.payload_type) {
    return fail("wire_proof_payload_type_mismatch_wire_" + std::to_string(wire_type) + "_proof_" +
                std::to_string(cached.payload_type));
  }
  uint16_t wire_sequence = get_be16(w, 2);
  if (wire_sequence != requested) {
    return fail("sequence_mismatch_cached_" + std::to_string(wire_sequence) + "_requested_" + std::to_string(requested));
  }
  if (cached.sequence != requested) return fail("proof_sequence_mismatch_" + std::to_string(cached.sequence));
  if (reason != nullptr) *reason = "ok";
  return true;
}

std::vector<uint8_t> build_pt86_reply(uint16_t reply_counter, uint16_t requested, const RtpWirePacket& cached) {
  // The vector starts zeroed, so bytes 4 to 7 stay 0; the whole cached datagram, RTP header
  // included, follows from byte 10.
  std::vector<uint8_t> reply(kPt86HeaderLength + cached.wire.size());
  reply[0] = 0x80;
  reply[1] = 0xD6;
  put_be16(reply, 2, reply_counter);
  put_be16(reply, 8, requested);
  std::copy(cached.wire.begin(), cached.wire.end(), reply.begin() + kPt86HeaderLength);
  return reply;
}

std::vector<uint8_t> build_pt85_stimulus_request(uint16_t start_sequence, uint16_t count) {
  std::vector<uint8_t> request(12);
  request[0] = 0x80;
  request[1] = 0xD5;
  // fetch_add returns the value before the step, so concurrent callers get different numbers.
  put_be16(request, 2, g_pt85_request_sequence.fetch_add(1));
  put_be16(request, 8, start_sequence);
  put_be16(request, 10, clamp_count(count));
  return request;
}

bool m5_stimulus_enabled() {
  const char* value = std::getenv("ZEVADEZ_M5_STIMULUS");
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "TRUE";
}
