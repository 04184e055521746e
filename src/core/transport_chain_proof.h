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
