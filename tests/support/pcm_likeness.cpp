/*
 * Scores how alike two interleaved stereo recordings are, from -1 to 1, regardless of loudness.
 */
#include "support/pcm_likeness.h"

#include <cmath>

namespace duv_test {

double correlation(const std::vector<int16_t>& received, uint64_t at, const std::vector<int16_t>& reference,
                   uint64_t from, uint64_t n, int channel) {
  double xy = 0, xx = 0, yy = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double x = reference[2 * (from + i) + channel];
    const double y = received[2 * (at + i) + channel];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  // A silent or empty range gives 0 instead of dividing by zero.
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

}  // namespace duv_test
