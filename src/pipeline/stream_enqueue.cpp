// Numbering, encryption and queueing of one ALAC packet on a StreamHandle.
#include "pipeline/stream_enqueue.h"

#include <string>

#include "core/log.h"
#include "pipeline/stream_handle.h"
#include "pipeline/stream_sender.h"

namespace {

void count_origin(StreamHandle& h, const EncodedAlacPacket& e, bool small) {
  if (e.origin == "real_pcm_audio") ++h.origin_real_audio;
  if (e.origin == "real_pcm_low_energy") ++h.origin_real_low_energy;
  if (e.origin == "encoder_flush_zero_pad") ++h.origin_flush_zero_pad;
  if (e.origin == "encoder_drain_delayed") ++h.origin_encoder_drain;
  if (e.underflow) ++h.origin_underflow;
  if (!small) return;
  ++h.alac_small_packets;
  if (e.origin == "real_pcm_audio" || e.origin == "real_pcm_low_energy") ++h.small_from_real_pcm;
  if (e.low_energy) ++h.small_low_energy;
  if (e.origin == "encoder_flush_zero_pad") ++h.small_flush_zero_pad;
  if (e.underflow) ++h.small_underflow;
}

// The 64-bit nonce counter for the next sequence number: the offset from the
// stream's first sequence number grows strictly, so (offset >> 16) says how
// often the numbering has come round.
uint64_t next_nonce_counter(StreamHandle& h, uint16_t sequence) {
  if (!h.nonce_base_valid) {
    h.nonce_base_valid = true;
    h.nonce_base_sequence = sequence;
    h.last_nonce_offset = 0;
    return rtp_nonce_counter(sequence, 0);
  }
  uint64_t low = static_cast<uint16_t>(sequence - h.nonce_base_sequence);
  uint64_t offset = (h.last_nonce_offset & ~0xFFFFULL) | low;
  if (offset <= h.last_nonce_offset) offset += 0x10000;
  h.last_nonce_offset = offset;
  return rtp_nonce_counter(sequence, offset >> 16);
}

void drop_non_352_packet(StreamHandle& h, uint32_t frames) {
  h.proof.m2 = false;
  h.proof.m2_text = "ALAC352_FRAME_CONTRACT_GUARD_DROP: frame_delta=" + std::to_string(frames) +
                    " expected=352 action=drop_non_352_packet_before_RTP setup2_spf_contract_preserved=true "
                    "native_apple_352_adapter_required=true";
  hot_path_trace_sink("zeVAdez " + h.proof.m2_text);
}

// With no sender taking packets (none started, or it ended) the queue would grow
// until the handle closes; it keeps the newest packets, a few seconds of audio.
constexpr size_t kUnsentPacketLimit = 1024;

void bound_unsent_queue(StreamHandle& h) {
  if (h.sender_running) return;
  while (h.packet_queue.size() > kUnsentPacketLimit) {
    h.packet_queue.pop_front();
    ++h.unsent_packets_dropped;
  }
}

RtpQueuedPacket describe_queued_packet(RtpWirePacket&& wire, const EncodedAlacPacket& e, bool small) {
  RtpQueuedPacket q;
  static_cast<AlacPacketNotes&>(q) = e;
  q.sequence = wire.sequence;
  q.timestamp = wire.timestamp;
  q.frames = kRtpFramesPerPacket;
  q.plaintext_length = wire.plaintext_length;
  q.small = small;
  q.packet = std::move(wire);
  return q;
}

}  // namespace

void enqueue_alac_packet_for_rtp(StreamHandle& h, std::vector<uint8_t>&& payload, uint32_t frames,
                                 const EncodedAlacPacket& encoded) {
  std::vector<uint8_t> plaintext = std::move(payload);
  if (plaintext.empty() || frames == 0) return;
  if (frames != kRtpFramesPerPacket) return drop_non_352_packet(h, frames);

  bool small = plaintext.size() <= kSmallAlacPayloadBytes;
  count_origin(h, encoded, small);
  RtpHeaderFields header;
  header.marker = h.next_packet_index == 0 || h.marker_on_next_packet;
  h.marker_on_next_packet = false;
  header.sequence = h.next_sequence;
  header.timestamp = h.next_timestamp;
  header.ssrc = h.epoch.ssrc;
  header.payload_type = h.rtp_payload_type == 106 ? 106 : 96;

  std::optional<RtpEncryptedPayload> sealed =
      encrypt_rtp_payload(h.stream_key, header, next_nonce_counter(h, header.sequence), plaintext);
  if (!sealed) {
    // A datagram that cannot be sealed is never sent in the clear; the
    // numbering still advances so the receiver sees an ordinary loss.
    ++h.encrypt_failures;
    h.proof.m2_text = "RTP_ENCRYPT_FAILED: seq=" + std::to_string(header.sequence) + " action=drop_packet";
  } else {
    ++h.next_packet_index;
    RtpWirePacket wire = build_rtp_wire_packet(h.next_packet_index, header, plaintext.size(), *sealed);
    if (h.next_packet_index == 1) {
      hot_path_trace_sink("zeVAdez RTP_TRACE_STEP_05_RTP_ENCRYPT_QUEUE: seq=" + std::to_string(header.sequence) +
                          " ts=" + std::to_string(header.timestamp) + " wire_len=" + std::to_string(wire.wire_length));
    }
    start_rtp_sender(h);
    h.packet_queue.push_back(describe_queued_packet(std::move(wire), encoded, small));
    h.packet_queue.back().restarts_clock = h.clock_restart_on_next_packet;
    h.clock_restart_on_next_packet = false;
    bound_unsent_queue(h);
    h.packet_cv.notify_one();
  }
  h.next_sequence = static_cast<uint16_t>(h.next_sequence + 1);
  h.next_timestamp += kRtpFramesPerPacket;
}

void restart_sender_clock_with_next_packet(StreamHandle& h) { h.clock_restart_on_next_packet = true; }
