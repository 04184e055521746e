#pragma once
// One item of a StreamHandle's packet queue: a finished datagram with its
// numbering and the description of the ALAC packet it carries.
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

// What the encoder says about one ALAC packet; the RTP stage copies it into
// the queued packet for diagnostics and for the sender's sums.
struct AlacPacketNotes {
  std::string origin = "unknown";
  uint32_t real_input_frames = 0;
  uint32_t zero_pad_frames = 0;
  double source_rms = 0.0;
  int32_t source_peak = 0;
  bool low_energy = false;
  bool underflow = false;
  std::string packet_mode = "unknown";
  std::string fallback_reason = "not_logged";
  bool used_ag0_compressed = false;
  bool used_escape = false;
  bool compressed_send_enabled = false;
  bool internal_oracle_allowed = false;
  bool internal_roundtrip_ok = false;
  bool blocked_by_oracle = false;
  bool oracle_submitted = false;
  bool oracle_gate_passed = false;
  bool oracle_lab_send = false;
  uint64_t ag0_candidate_bytes = 0;
};

// One encoded packet as the lane encoder returns it; the RTP stage reads the
// payload and the notes, the rest describes how the lane decided.
struct EncodedAlacPacket : AlacPacketNotes {
  std::vector<uint8_t> payload;
  uint32_t frames = 0;
  std::string encoder_message = "not_logged";
  bool candidate_analyzed = false;
  bool candidate_smaller = false;
  bool external_oracle_ok = false;
  bool external_oracle_available = false;
  bool external_oracle_attempted = false;
  uint32_t packet_bits = 0;
};

struct RtpQueuedPacket : AlacPacketNotes {
  RtpWirePacket packet;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t frames = 352;
  uint64_t plaintext_length = 0;
  bool small = false;  // payload of at most 64 bytes
  // The first packet of a restarted sender clock: the sender restarts its
  // clock when it takes this packet, and sends a time-sync packet with it.
  bool restarts_clock = false;
};

inline constexpr uint32_t kRtpFramesPerPacket = 352;
inline constexpr uint64_t kSmallAlacPayloadBytes = 64;
