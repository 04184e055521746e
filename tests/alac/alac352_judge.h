#pragma once
// Shared by the own-encoder tests: the corpus (synthetic signals plus a
// music-like one made by the ffmpeg program) and FFmpeg's verdict on packets
// that carry the ALAC352 cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "alac/alac_signal_corpus.h"
#include "alac/ffmpeg_alac.h"
#include "alac/alac352_cookie.h"
#include "support/test_support.h"

namespace alac352_test {

inline std::vector<uint8_t> alac352_cookie_bytes() {
  std::vector<uint8_t> cookie(24);
  (void)write_alac352_cookie(cookie.data());
  return cookie;
}

// FFmpeg decodes the packets in order with the ALAC352 cookie.
inline ffmpeg_alac::DecodeResult ffmpeg_judge(const std::vector<std::vector<uint8_t>>& packets) {
  return ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(alac352_cookie_bytes()), packets);
}

inline alac_corpus::Signal music_like_signal(double seconds) {
  const auto child = duv_test::run_child(alac_corpus::music_like_ffmpeg_argv(seconds), std::chrono::seconds(60));
  EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
  return {"music_like", alac_corpus::samples_from_s16le(child.stdout_text)};
}

// Synthetic signals of frames each, and the music-like one.
inline std::vector<alac_corpus::Signal> full_corpus(uint32_t frames) {
  auto signals = alac_corpus::synthetic_signals(frames);
  signals.push_back(music_like_signal(frames / alac_corpus::kRate));
  return signals;
}

}  // namespace alac352_test
