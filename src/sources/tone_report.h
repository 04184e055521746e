#pragma once
// The 100-second 1 kHz tone's result record, its verdict and the multi-line
// result text. Pure functions, any thread.
#include <cstdint>
#include <string>

struct ToneTestResult {
  uint64_t planned_tone_frames = 4410000;
  uint64_t generated_tone_frames = 0;
  uint64_t transport_frames = 0;
  uint64_t pad_frames = 0;
  uint64_t accepted_packets = 0;
  uint64_t source_blocks_accepted = 0;
  uint64_t bridge_blocks_submitted = 0;
  uint64_t actual_rtp_packets = 0;
  uint64_t actual_alac_packets = 0;
  uint64_t actual_rtp_egress_frames = 0;
  uint64_t actual_homepod_translated_frames = 0;
  uint64_t source_block_frames = 352;
  uint64_t bridge_block_frames = 0;
  uint64_t drain_wait_us = 0;
  bool transport_drained = false;
  uint64_t backpressure_retries = 0;
  uint64_t expected_cycles = 100000;
  uint64_t sample_pairs = 0;
  uint64_t peak_abs_sample = 0;
  double sum_sq_left = 0.0;
  double sum_sq_right = 0.0;
  uint32_t channel_mode = 2;  // 1 mono duplicated to stereo, otherwise stereo
  bool stopped = false;
  bool global_graph_path = true;
  uint64_t producer_elapsed_us = 0;
  std::string stop_source = "None";
  std::string stop_detail = "none";
  std::string stop_audit = "stop_requested=false stop_source=None";
};

// "PASS", "INTERRUPTED_BY_USER_BEFORE_100S", "STOPPED_BEFORE_100S" or "FAIL_INCOMPLETE".
[[nodiscard]] const char* tone_test_verdict(const ToneTestResult& result);
// Exact payload and no user interruption (a drain that did not finish does not
// take the payload's pass away).
[[nodiscard]] bool tone_payload_pass(const ToneTestResult& result);
// Nine lines, the first eight ending in a line feed.
[[nodiscard]] std::string format_tone_test_result(const ToneTestResult& result);
