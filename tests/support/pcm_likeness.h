#pragma once
// Likeness of received audio to a reference decode, for judging what a
// receiver heard against FFmpeg's own decode of the file that was played.
#include <cstdint>
#include <vector>

namespace duv_test {

// Normalised correlation of one channel of `reference` frames [from, from+n)
// with `received` starting at frame `at`.
[[nodiscard]] double correlation(const std::vector<int16_t>& received, uint64_t at,
                                 const std::vector<int16_t>& reference, uint64_t from, uint64_t n, int channel);

}  // namespace duv_test
