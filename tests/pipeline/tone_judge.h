#pragma once
// Judging a tone that came back through FFmpeg's decoder: the handle's ALAC
// configuration for the decoder, and the shape of the decoded left channel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "alac/alac352_cookie.h"
#include "pipeline/stream_handle.h"

namespace pipeline_test {

// The 24-byte ALAC configuration the handle's encoder streams with.
inline std::vector<uint8_t> cookie_of(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.alac_encoder->magic_cookie.empty()) return h.alac_encoder->magic_cookie;
  std::vector<uint8_t> cookie(24);
  (void)write_alac352_cookie(cookie.data());
  return cookie;
}

// Count of rising zero crossings of the left channel, and the largest step
// between neighbouring samples (a gap or a repeat in a sine shows as a jump).
struct ToneShape {
  uint64_t rising_crossings = 0;
  int max_step = 0;
};

inline ToneShape tone_shape(const std::vector<int16_t>& pcm) {
  ToneShape shape;
  for (size_t i = 2; i + 1 < pcm.size(); i += 2) {
    if (pcm[i - 2] < 0 && pcm[i] >= 0) ++shape.rising_crossings;
    shape.max_step = std::max(shape.max_step, std::abs(pcm[i] - pcm[i - 2]));
  }
  return shape;
}

}  // namespace pipeline_test
