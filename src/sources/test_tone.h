#pragma once
// The 100-second 1 kHz test tone at -6 dBFS: generated on the playback
// worker's thread in 352-frame packets, submitted to the session's reservoir
// a little ahead of real time, then the transport is given time to drain and
// the run's figures come back for the report.
#include <atomic>
#include <cstdint>

#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"
#include "sources/tone_pacing.h"
#include "sources/tone_report.h"

inline constexpr uint64_t kTonePlannedFrames = 4410000;
inline constexpr uint64_t kTonePacketFrames = 352;
inline constexpr uint64_t kToneExpectedPackets = 12529;
inline constexpr uint64_t kToneTransportFrames = 4410208;
inline constexpr uint64_t kToneProgressEveryBlocks = 126;

struct ToneSession {
  SourceReservoir& reservoir;
  StreamHandle& stream;
  const std::atomic<bool>& session_stop;
  uint64_t effective_prebuffer_frames = 0;
  uint64_t source_block_frames = 352;  // the session's own block size, for the lines
  uint64_t bridge_block_frames = 352;
  int32_t channel_mode = 2;  // 1 mono duplicated to stereo, otherwise stereo
};

// The larger of 2816 and the session's effective prebuffer.
[[nodiscard]] uint64_t tone_profile_ahead_frames(uint64_t effective_prebuffer_frames);
// One interleaved stereo packet starting at absolute frame `first_frame`:
// `tone_frames` samples of the sine, the rest zero.
[[nodiscard]] std::vector<int16_t> make_tone_block(uint64_t first_frame, uint64_t tone_frames);

// Runs until the 100 s are generated or session_stop is set, marks the
// reservoir's input ended, waits for the drain and logs the end lines. The
// stop texts of the result keep their defaults; the worker fills them.
[[nodiscard]] ToneTestResult run_test_tone(ToneSession& session, const ToneClock& clock);
