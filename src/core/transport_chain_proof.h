#pragma once
// The ten transport proofs M1..M10 of a session, the render-extension proofs
// M11, M13, M14, M15, and seven counters. A plain value: every owner copies it
// whole under its own lock.
#include <cstdint>
#include <string>

struct TransportChainProof {
  bool m1 = false;  // RTP egress thread started
  bool m2 = false;  // first encrypted RTP ALAC datagram sent
  bool m3 = false;  // RECORD with stream key and IV
  bool m4 = false;  // first time-sync packet sent
  bool m5 = false;  // retransmission request answered
  bool m6 = false;  // /feedback succeeded
  bool m7 = false;  // Bonjour merge
  bool m8 = false;  // RAOP endpoint
  bool m9 = false;  // owned route
  bool m10 = false; // buffer progress without close or worker exception
  bool m11 = false;
  bool m13 = false;
  bool m14 = false;
  bool m15 = true;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t ingress_frames = 0;
  uint64_t egress_frames = 0;
  uint64_t submitted_blocks = 0;
  uint64_t backpressure = 0;
  uint64_t closed = 0;
  std::string m1_text, m2_text, m3_text, m4_text, m5_text, m6_text, m7_text, m8_text, m9_text, m10_text;
  std::string m11_text, m13_text, m14_text, m15_text;
};

// The end-of-stream counters that decide the buffer-progress proof M10.
struct AudioChainCounters {
  uint64_t ingress_frames = 0;
  uint64_t egress_frames = 0;
  uint64_t submitted_blocks = 0;
  uint64_t backpressure = 0;
  uint64_t closed = 0;
};

[[nodiscard]] TransportChainProof init_transport_chain_proof();
[[nodiscard]] TransportChainProof copy_transport_chain_proof(const TransportChainProof& source);
void copy_assign_transport_chain_proof(TransportChainProof& target, const TransportChainProof& source);
void assign_transport_chain_proof(TransportChainProof& target, TransportChainProof&& source);

// True exactly when M1..M10 all hold; M11..M15 play no part.
[[nodiscard]] bool transport_chain_all_true(const TransportChainProof& proof);
// Stores the counters and decides M10 with its text: true when ingress, egress
// and submitted blocks are non-zero, nothing closed and no audio worker
// exception. The stream handle's record_audio_chain_counters applies this
// under the handle's mutex.
void set_buffer_progress_proof(TransportChainProof& proof, const AudioChainCounters& counters,
                               bool audio_worker_exception, const std::string& exception_detail);

// "<prefix>: M1=.. M10=.. m1_m10_transport_ok=.. packets=.. bytes=.. ..." (no line feed).
[[nodiscard]] std::string format_transport_chain_line(const TransportChainProof& proof, const std::string& prefix);
// The eleven readiness flags as 1 or 0 (no line feed).
struct ReadinessFlags {
  bool discovery_ok = false;
  bool endpoint_ok = false;
  bool setup_record_ok = false;
  bool crypto_material_ok = false;
  bool rtp_worker_started = false;
  bool first_rtp_packet_sent = false;
  bool pt84_sent = false;
  bool pt85_rtx_fulfilled = false;
  bool feedback_ok = false;
  bool buffer_progress_ok = false;
  bool strict_homepod_audio_ok = false;
};
[[nodiscard]] ReadinessFlags readiness_flags_of(const TransportChainProof& proof);
[[nodiscard]] std::string format_readiness_flags(const ReadinessFlags& flags);
// The multi-line version proof with its verdict; every line ends in '\n'.
[[nodiscard]] std::string format_chain_version_proof(const TransportChainProof& proof);
