#pragma once
// The frame forensic ledger of the 100-second test tone: follows every audio
// frame from the tone generator through the source reservoir to the bridge's
// submission, as side-car clock stamps (the audio is never touched). Gives a
// progress line about once per second of audio, a final line and, on request,
// a CSV with one row per frame.
//
// The playback worker thread stamps at the source and makes the final line and
// the CSV; the pump thread stamps at the bridge. Every operation holds the
// recorder's mutex for its whole work.
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

struct FrameForensicEntry {
  uint64_t source_frame_index = 0;
  uint64_t logical_audio_us = 0;
  uint64_t source_packet_index = 0;
  uint32_t frame_in_packet = 0;
  uint64_t generated_unix_ns = 0;
  int64_t generated_steady_ns = 0;
  uint64_t generated_qpc_us = 0;
  uint64_t reservoir_ingest_unix_ns = 0;
  int64_t reservoir_ingest_steady_ns = 0;
  uint64_t reservoir_ingest_qpc_us = 0;
  uint64_t bridge_submit_unix_ns = 0;
  int64_t bridge_submit_steady_ns = 0;
  uint64_t bridge_submit_qpc_us = 0;
  uint64_t bridge_submit_block_index = 0;
  uint32_t flags = 0;  // 1 stamped at the source, 2 reached the bridge, 4 pad frame
};

inline constexpr uint32_t kForensicStamped = 1;
inline constexpr uint32_t kForensicBridged = 2;
inline constexpr uint32_t kForensicPad = 4;

// Frames stamped at the source in one call and not yet matched at the bridge.
// They share every stamp, so the pending list holds one run per call instead
// of one entry per frame; `matched` frames have left the run's front.
struct ForensicPendingRun {
  uint64_t first_frame_index = 0;
  uint64_t frame_count = 0;
  uint64_t real_frame_count = 0;  // frames from here on are pad frames
  uint64_t matched = 0;
  uint64_t source_packet_index = 0;
  ClockStamp generated;
  ClockStamp reservoir_ingest;
};

// One min/max/sum triple of a latency in microseconds.
struct ForensicLatency {
  uint64_t min = std::numeric_limits<uint64_t>::max();
  uint64_t max = 0;
  uint64_t sum = 0;
};

struct FrameForensicRecorder {
  std::mutex mutex;  // guards everything below
  bool enabled = false;
  bool csv_requested = false;
  std::string label;
  uint64_t expected_frames = 0;
  uint64_t expected_packets = 0;
  uint64_t frames_stamped = 0;
  uint64_t frames_bridged = 0;
  uint64_t source_packets_stamped = 0;
  uint64_t bridge_blocks_seen = 0;
  uint64_t missing_stamp_frames = 0;
  ForensicLatency source_to_ingest;
  ForensicLatency source_to_bridge;
  ForensicLatency ingest_to_bridge;
  uint64_t last_progress_frames = 0;
  std::deque<ForensicPendingRun> pending;  // oldest first
  uint64_t pending_frames = 0;            // unmatched frames in `pending`
  // Matched entries in bridge order, kept only when the CSV was asked for:
  // without it a 100-second tone would hold about half a gigabyte of rows that
  // nothing reads. completed_frames counts them either way.
  std::vector<FrameForensicEntry> completed;
  uint64_t completed_frames = 0;
};

void arm_frame_forensics(FrameForensicRecorder& recorder, const std::string& label, uint64_t expected_frames,
                         uint64_t expected_packets, bool csv_requested);
void stamp_forensic_source_frames(FrameForensicRecorder& recorder, uint64_t first_frame_index, uint64_t frame_count,
                                  uint64_t real_frame_count, uint64_t source_packet_index, const ClockStamp& generated,
                                  const ClockStamp& reservoir_ingest);
// The progress line when one is due, else an empty text.
[[nodiscard]] std::string stamp_forensic_bridge_block(FrameForensicRecorder& recorder, uint64_t frame_count,
                                                      uint64_t bridge_block_index, const ClockStamp& bridge,
                                                      const std::optional<std::string>& bridge_name);
[[nodiscard]] std::string format_frame_forensic_final(FrameForensicRecorder& recorder,
                                                      const std::optional<std::string>& label);
// Writes "duVUrav_H11H_frame_forensic_<unix ns>.csv" in the current directory
// when armed with the CSV flag; returns the result line, or an empty text.
[[nodiscard]] std::string write_frame_forensic_csv(FrameForensicRecorder& recorder);
