#pragma once
// The packets of one lane encoder: one per whole 352-frame block, by the
// lane's rule, each gated before it is returned. On one audio worker thread at
// a time.
#include <cstdint>
#include <span>
#include <vector>

#include "alac/alac_lane_encoder.h"
#include "alac/apple_oracle_runtime.h"
#include "rtp/rtp_queued_packet.h"

// Scales the samples by gain (rounded half away from zero, clamped to 16 bits;
// a product that is not a number is silence), queues them and returns the
// packets of every whole block in order. Failures only set last_error.
[[nodiscard]] std::vector<EncodedAlacPacket> encode_alac_lane_packets(AlacLaneEncoder* encoder,
                                                                      std::span<const int16_t> samples, float gain);

// What the hybrid lane read from its oracle after offering a block.
struct LaneOracleStatus {
  bool exists = false;
  bool submitted = false;
  bool reference_ready = false;
  bool gate_passed = false;
  uint64_t submitted_count = 0;
  uint64_t compared_count = 0;
  uint64_t payload_bitexact_passes = 0;
  uint64_t pcm_exact_passes = 0;
  uint64_t lag = 0;
  bool all_submitted_bitexact = false;
  bool no_mismatch_so_far = false;
  bool bounded_lag = false;
};
[[nodiscard]] LaneOracleStatus read_lane_oracle_status(const AppleOracleRuntime* oracle, bool submitted);

// Lane 3: appends one gated reference-encoder packet of block, or returns
// false with last_error set. reason null reads "qoown_ag0_gate_not_passed".
bool encode_native_fallback_packet(AlacLaneEncoder& encoder, const int16_t* block, bool low_energy,
                                   const LaneOracleStatus& oracle, const char* reason,
                                   std::vector<EncodedAlacPacket>& out);
