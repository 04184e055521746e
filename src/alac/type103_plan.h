#pragma once
// The encoder side of a buffered (stream type 103) session: the per-profile
// plan, the stream contract made from it (reference encoder only, lane 0),
// its log lines, the fmtp text, and the probe of the reference encoder that
// yields the exact cookie SETUP2 must carry. Computed on demand; the probe's
// encoder lives only inside the call. Nothing throws or logs.
#include <cstdint>
#include <string>
#include <vector>

#include "alac/alac_reference_codec.h"
#include "control/stream_contract.h"
#include "fsm/source_kind.h"

struct Type103BufferedPlan {
  uint32_t stream_type = 103;
  uint32_t packet_frames = 352;
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t latency_min_frames = 0;
  uint32_t latency_max_frames = 0;
  uint32_t accelerated_preroll_frames = 0;
  uint32_t source_burst_frames = 0;
  uint32_t bridge_burst_blocks = 0;
  uint32_t burst_rate_x1000 = 0;
  bool allow_wasapi_live_source = false;
};

// Profiles other than 0..2 take profile 0's values.
[[nodiscard]] Type103BufferedPlan type103_buffered_plan_for_profile(LatencyProfileId profile);
// The contract rewritten for a buffered session; contract is moved from.
[[nodiscard]] StreamContract make_type103_stream_plan(StreamContract&& contract, const Type103BufferedPlan& plan);
[[nodiscard]] std::string format_type103_buffered_plan(const Type103BufferedPlan& plan);
[[nodiscard]] std::string format_type103_hidden_lab_alignment();
// The own encoder's fmtp text, or the same fixed text.
[[nodiscard]] std::string alac_fmtp_text();

struct NativeAlacProbeResult {
  bool ok = false;
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t frames_per_packet = 352;
  std::vector<uint8_t> magic_cookie;
  std::string backend;
  std::string message;
};

// Opens a temporary reference encoder (0 arguments mean 44100, 2, 352): ok
// with its exact cookie, or not ok with message naming the failed step.
[[nodiscard]] NativeAlacProbeResult probe_native_alac_encoder(
    uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
    const AlacReferenceCodec& codec = platform_alac_reference_codec());
// Empties a probe result (its cookie bytes and texts).
void destroy_native_alac_probe_result(NativeAlacProbeResult& result);

// The ALAC352 cookie contract for frames (0 = 352) plus the stream's rate and
// channels (0 = 44100, 2); text (optional) receives the verdict line.
bool check_shared_cookie_contract(const std::vector<uint8_t>& cookie, uint32_t frames_per_packet,
                                  uint32_t sample_rate, uint32_t channels, std::string* text);
