#pragma once
// What the test tone does on the playback worker's thread besides generating:
// its start prompt, the once-a-second progress line, the absolute-deadline
// pacing and the wait for the transport to drain. Time comes from a ToneClock
// so that a run can be replayed without waiting in real time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/stream_handle_snapshot.h"

struct ToneClock {
  std::function<int64_t()> now_ns;                  // monotonic nanoseconds
  std::function<void(int64_t)> sleep_until_ns;      // returns at or after the given time
};
// The steady clock and a real sleep.
[[nodiscard]] ToneClock steady_tone_clock();

// Logs the timestamp policy line and the user prompt line.
void log_tone_test_start(const std::string& graph_path, uint64_t total_tone_frames, uint64_t expected_packets,
                         uint64_t final_pad_frames, uint64_t profile_ahead_frames);

struct ToneProgress {
  std::string graph_path;
  uint64_t frames_sent = 0;
  uint64_t total_frames = 0;
  uint64_t packets_sent = 0;
  uint64_t pad_frames = 0;
  uint64_t backpressure_retries = 0;
  uint64_t reservoir_level_frames = 0;
  uint64_t profile_ahead_frames = 0;
  int64_t start_ns = 0;
  int64_t now_ns = 0;
  bool done = false;
};
[[nodiscard]] std::string format_tone_test_progress(const ToneProgress& progress);

// Keeps the producer at most `ahead_frames` ahead of real time against the
// absolute deadline start + (sent - ahead) / 44100 s, so no drift accumulates.
void pace_tone_frames(uint64_t frames_sent, uint64_t ahead_frames, int64_t start_ns, const ToneClock& clock);

struct ToneDrain {
  uint64_t waited_us = 0;
  bool drained = false;
  StreamHandleSnapshot last;
};
// Polls every 10 ms, at most 8 s, until the stream has sent the targets and
// holds nothing more; returns at once while `stop` is set.
[[nodiscard]] ToneDrain wait_tone_drain(StreamHandle& stream, uint64_t packet_target, uint64_t frame_target,
                                        const std::atomic<bool>& stop, const ToneClock& clock);
