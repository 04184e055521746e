/*
 * Builds the proof lines that the listener puts on its board, as key=value fields joined by
 * spaces. A served request takes one of two layouts, chosen by who sent it and whether a packet
 * was fulfilled; the remaining builders cover a refused sender and the two halves of the local
 * stimulus. The functions keep no state and take no lock, so the listener can call them while it
 * holds the board's mutex.
 */
#include "rtp/control_rtx_texts.h"

#include <algorithm>
#include <span>

#include "core/text.h"

namespace {

// Begins with a space because both layouts append it straight after a field's value.
const char* kRtxResultSent =
    " zeVAdez M5F RTX_RESULT cache_hit=true pt86_reply_sent=true "
    "reply_shape=8byte_header_plus_original_seq_plus_full_audio_rtp";

// Writes source=receiver, receiver_packet=true and the sent result as constants. They hold only
// because request_report_text picks this layout for a receiver request with at least one fulfilled
// packet.
std::string form_a(const RtxRequestReport& r) {
  const RtxRequestTotals& t = r.result.totals;
  // An empty reason becomes "none", so the key is never left without a value.
  std::string mismatch = r.result.first_mismatch.empty() ? "none" : r.result.first_mismatch;
  return std::string("zeVAdez M5D CONTROL_RAW_RX=true zeVAdez M5E CONTROL_CLASSIFIED: pt=85 kind=retransmit "
                     "source=receiver receiver_packet=true zeVAdez M5E2 PT85_PARSED start_seq=") +
         std::to_string(r.request.start_sequence) + " count=" + std::to_string(r.request.count) +
         " requested_count=" + std::to_string(t.requested) + " truncated=false parse_shape=" + r.request.parse_shape +
         " canonical_offsets=" + bool_text(r.request.canonical_offsets) +
         " receiver_ip_match=" + bool_text(r.peer_class.ip_match) +
         " receiver_ip_mismatch_but_port_match=false" +
         " rtx_requested_packets=" + std::to_string(t.requested) + " rtx_fulfilled_packets=" +
         std::to_string(t.fulfilled) + " pt86_send_failed=" + std::to_string(t.failed) +
         " rtx_cache_mismatch=" + std::to_string(t.mismatches) + " first_mismatch=" + mismatch +
         " rtx_cache_depth=" + std::to_string(r.cache_depth) + kRtxResultSent + " peer=" + r.peer.address + ":" +
         std::to_string(r.peer.port);
}

// Must fit the cases form_a cannot: loopback requests, with or without hits, and receiver requests
// that got nothing. Source and result are therefore worked out from the report.
std::string form_b(const RtxRequestReport& r) {
  const RtxRequestTotals& t = r.result.totals;
  bool receiver = r.peer_class.from_receiver();
  std::string mismatch = r.result.first_mismatch.empty() ? "none" : r.result.first_mismatch;
  // Any sender other than the receiver reads as local_stimulus, since the listener lets only the
  // receiver and loopback get this far.
  return std::string("zeVAdez M5D CONTROL_RAW_RX=true zeVAdez M5E CONTROL_CLASSIFIED: pt=85 kind=retransmit source=") +
         (receiver ? "receiver" : "local_stimulus") + " zeVAdez M5E2 PT85_PARSED parse_shape=" +
         r.request.parse_shape + " canonical_offsets=" + bool_text(r.request.canonical_offsets) +
         " receiver_ip_match=" + bool_text(r.peer_class.ip_match) +
         " receiver_ip_mismatch_but_port_match=false" +
         " start_seq=" + std::to_string(r.request.start_sequence) + " count=" + std::to_string(r.request.count) +
         " rtx_fulfilled_packets=" + std::to_string(t.fulfilled) + " pt86_send_failed=" + std::to_string(t.failed) +
         " rtx_cache_mismatch=" + std::to_string(t.mismatches) + " first_mismatch=" + mismatch +
         " receiver_packet=" + bool_text(receiver) + " cache_depth=" + std::to_string(r.cache_depth) +
         " loopback_packet=" + bool_text(r.peer_class.loopback) +
         (t.fulfilled > 0 ? kRtxResultSent : " zeVAdez M5F RTX_RESULT cache_hit=false pt86_reply_sent=false");
}

}  // namespace

std::string request_report_text(const RtxRequestReport& r) {
  // A receiver request with 1 of 3 packets fulfilled takes form_a; with 0 of 3 it takes form_b and
  // reports cache_hit=false.
  return r.peer_class.from_receiver() && r.result.totals.fulfilled > 0 ? form_a(r) : form_b(r);
}

// The expected port is there for the reader only; the peer check compares hosts and ignores ports.
std::string rejected_peer_text(const UdpPeer& peer, const std::string& receiver_address,
                               uint16_t receiver_control_port) {
  return "zeVAdez M5D CONTROL_RAW_RX_REJECTED: reason=unexpected_peer peer=" + peer.address + ":" +
         std::to_string(peer.port) + " expected_receiver=" + receiver_address + ":" +
         std::to_string(receiver_control_port);
}

// The listener calls this only after a complete send, so bytes equals the request's size.
std::string stimulus_sent_text(uint16_t stimulus_port, uint16_t local_control_port, int64_t bytes,
                               uint16_t start_sequence, const std::vector<uint8_t>& request) {
  return "zeVAdez M5G LOCAL_PT85_STIMULUS_TX: enabled=true local=127.0.0.1:" + std::to_string(stimulus_port) +
         " target=127.0.0.1:" + std::to_string(local_control_port) + " bytes=" + std::to_string(bytes) +
         " start_seq=" + std::to_string(start_sequence) +
         " count=1 packet_shape=8byte_header_plus_seq_count first12=" + hex_dump_prefix(request, 12);
}

// Starts with a space because the listener appends it to the proof text already on the board.
std::string stimulus_reply_text(const std::vector<uint8_t>& reply, unsigned payload_type, bool carries_audio) {
  // The minimum keeps the span inside a short reply: 5 bytes give a dump of 5, not 16.
  std::span<const uint8_t> first(reply.data(), std::min<size_t>(reply.size(), 16));
  return " zeVAdez M5H LOCAL_PT86_STIMULUS_REPLY_RX: bytes=" + std::to_string(reply.size()) +
         " pt=" + std::to_string(payload_type) + " pt86_ok=" + bool_text(payload_type == 86) +
         " contains_original_audio_rtp=" + bool_text(carries_audio) + " first16=" + hex_dump_text(first);
}
