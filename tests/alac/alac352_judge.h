#pragma once
// Shared by the ALAC tests: the corpus (synthetic signals, a music-like one
// made by the ffmpeg program, recorded sounds and music decoded by it) and
// FFmpeg's verdict on packets that carry the ALAC352 cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/alac_signal_corpus.h"
#include "support/ffmpeg_alac.h"
#include "alac/alac352_cookie.h"
#include "support/test_support.h"

namespace alac352_test {

// One refused call of a packet writer: its arguments, and the message and byte
// count the result must carry.
struct BadArgumentCase {
  const char* name;
  const int16_t* pcm;
  uint32_t frames;
  uint8_t* out;
  uint64_t capacity;
  const char* message;
  uint64_t bytes;
};

inline std::vector<uint8_t> alac352_cookie_bytes() {
  std::vector<uint8_t> cookie(24);
  (void)write_alac352_cookie(cookie.data());
  return cookie;
}

// FFmpeg decodes the packets in order with the ALAC352 cookie.
inline ffmpeg_alac::DecodeResult ffmpeg_judge(const std::vector<std::vector<uint8_t>>& packets) {
  return ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(alac352_cookie_bytes()), packets);
}

// A signal the ffmpeg program writes as s16le stereo; an empty one fails the test.
inline alac_corpus::Signal ffmpeg_signal(std::string name, const std::vector<std::string>& argv) {
  const auto child = duv_test::run_child(argv, std::chrono::seconds(60));
  EXPECT_EQ(child.exit_code, 0) << name << ": " << child.stderr_text;
  EXPECT_FALSE(child.stdout_text.empty()) << name;
  return {std::move(name), alac_corpus::samples_from_s16le(child.stdout_text)};
}

// At most a second of each recording, one after the other.
inline alac_corpus::Signal recorded_signal() {
  return ffmpeg_signal("recorded_sounds_and_music", alac_corpus::recorded_ffmpeg_argv(1.0));
}

// Synthetic signals of frames each (the full-scale ones among them), the
// music-like one and the recordings.
inline std::vector<alac_corpus::Signal> full_corpus(uint32_t frames) {
  auto signals = alac_corpus::synthetic_signals(frames);
  signals.push_back(ffmpeg_signal("music_like", alac_corpus::music_like_ffmpeg_argv(frames / alac_corpus::kRate)));
  signals.push_back(recorded_signal());
  return signals;
}

}  // namespace alac352_test
