#pragma once
// The 1 kHz -6 dBFS tone as the receiver must hear it, sample by sample, to
// judge what FFmpeg decoded from the emulator's capture.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace playback_test {

// A sine at -6 dBFS: peak 0.501187 of full scale, RMS that over sqrt 2; the
// steepest step of 1 kHz at that level is 2 pi 1000 / 44100 of its peak.
inline constexpr int kTonePeak = 16422;
inline constexpr double kToneRms = 0.501187 / 1.41421356;
inline constexpr int kToneMaxStep = 2500;

// A step between neighbouring left samples above kToneMaxStep: a break in the sine.
struct ToneStep {
  uint64_t frame = 0;  // the later sample's frame index in the decoded audio
  int size = 0;
};

// The stream's rate control may stretch the audio by a fraction of a per
// cent, so the tone is judged by its frequency content, its level and its
// continuity rather than sample by sample.
struct ToneJudgement {
  uint64_t tone_frames = 0;  // from the first to the last non-zero frame
  double rms = 0.0;           // of the left channel, in full scale
  int peak = 0;
  double frequency_hz = 0.0;  // rising zero crossings per second of the left channel
  int max_step = 0;          // largest step between neighbouring left samples inside the tone
  uint64_t max_step_frame = 0;  // where it lands: the frame index in the decoded audio
  std::vector<ToneStep> breaks;  // the steps above kToneMaxStep, the first 64 of them
  uint64_t break_count = 0;      // all of them
  bool channels_equal = true;
};

inline ToneJudgement judge_tone(const std::vector<int16_t>& stereo) {
  ToneJudgement j;
  const uint64_t frames = stereo.size() / 2;
  uint64_t first = frames, last = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) {
      if (first == frames) first = i;
      last = i;
    }
  }
  if (first == frames) return j;
  j.tone_frames = last + 1 - first;
  double energy = 0.0;
  uint64_t crossings = 0;
  for (uint64_t i = first; i <= last; ++i) {
    const int16_t left = stereo[2 * i];
    energy += static_cast<double>(left) * left;
    j.peak = std::max(j.peak, std::abs(static_cast<int>(left)));
    j.channels_equal = j.channels_equal && left == stereo[2 * i + 1];
    if (i > first) {
      const int step = std::abs(left - stereo[2 * i - 2]);
      if (step > j.max_step) {
        j.max_step = step;
        j.max_step_frame = i;
      }
      if (step > kToneMaxStep && j.break_count++ < 64) j.breaks.push_back({i, step});
      if (stereo[2 * i - 2] < 0 && left >= 0) ++crossings;
    }
  }
  j.rms = std::sqrt(energy / static_cast<double>(j.tone_frames)) / 32768.0;
  j.frequency_hz = static_cast<double>(crossings) * 44100.0 / static_cast<double>(j.tone_frames);
  return j;
}

// Keeps the tone's result text that the worker publishes.
struct ToneResultCatcher {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void sink(const std::string& result) {
    std::lock_guard<std::mutex> lock(mutex());
    text() = result;
  }
  static std::string taken() {
    std::lock_guard<std::mutex> lock(mutex());
    return text();
  }
};

}  // namespace playback_test
