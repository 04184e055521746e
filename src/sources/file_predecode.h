#pragma once
// The opt-in whole-file decode before a session is set up: it proves the file
// yields audio and reports its length, levels and a fingerprint of its start.
// Runs on the playback worker's thread; logs directly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PredecodedAudioFile {
  // None when the decode gave nothing; the session that plays it may move the samples out.
  std::shared_ptr<std::vector<int16_t>> pcm;
  uint64_t frames = 0;
  double source_rms_full = 0.0;
  double source_peak_full = 0.0;
  uint64_t pcm_prefix_fnv64 = 0;
  uint64_t decode_ms = 0;
  bool cancelled = false;  // the caller's stop ended the decode
};

// Decodes the whole file from its start (the resume frame is only reported).
// Once `cancel` (may be null) is set the decode ends within a few tens of
// milliseconds with nothing, marked cancelled, and no abort line.
[[nodiscard]] PredecodedAudioFile predecode_audio_file_before_setup(const std::string& path, uint64_t resume_frame,
                                                                    const std::atomic<bool>* cancel = nullptr);
