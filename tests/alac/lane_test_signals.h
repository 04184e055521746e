#pragma once
// The corpus signals the lane tests pick by name.
#include <algorithm>
#include <string>
#include <vector>

#include "support/alac_signal_corpus.h"

namespace lane_signals {

inline std::vector<int16_t> named(const std::string& name, uint32_t frames) {
  const auto signals = alac_corpus::synthetic_signals(frames);
  const auto it = std::find_if(signals.begin(), signals.end(), [&](const auto& s) { return s.name == name; });
  return it != signals.end() ? it->pcm : std::vector<int16_t>{};
}

// A tone: compressible, so the own encoder sends it compressed.
inline std::vector<int16_t> sine(uint32_t frames) { return named("sine_440", frames); }

}  // namespace lane_signals
