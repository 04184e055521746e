#include "pipeline/sinc_interpolator.h"

#include <array>
#include <cmath>
#include <vector>

#include "pipeline/sinc_kernel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// About 100 dB of stop-band and pass-band error for 64 taps.
constexpr double kKaiserBeta = 10.0;

// The zeroth-order modified Bessel function of the first kind, by its series.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

double windowed_sinc(double distance) {
  const double half = static_cast<double>(kSincHalfTaps);
  if (std::fabs(distance) >= half) return 0.0;
  const double sinc = distance == 0.0 ? 1.0 : std::sin(M_PI * distance) / (M_PI * distance);
  const double r = distance / half;
  return sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kKaiserBeta);
}

using ExactRow = std::array<double, kSincTaps>;

// Row j holds the taps for a read at fraction j / kSincPhases past a frame,
// scaled to a gain of exactly 1 at 0 Hz; row kSincPhases closes the last interval.
std::vector<ExactRow> build_tap_rows() {
  std::vector<ExactRow> table(kSincPhases + 1);
  for (uint64_t j = 0; j <= kSincPhases; ++j) {
    const double fraction = static_cast<double>(j) / kSincPhases;
    double sum = 0.0;
    for (uint64_t t = 0; t < kSincTaps; ++t) {
      const double distance = static_cast<double>(t) - static_cast<double>(kSincHalfTaps - 1) - fraction;
      table[j][t] = windowed_sinc(distance);
      sum += table[j][t];
    }
    for (double& tap : table[j]) tap /= sum;
  }
  return table;
}

// Worked out in double and rounded once, so that a step is the rounded
// difference of exact rows rather than the difference of two rounded taps.
SincTapTable build_tap_table() {
  const std::vector<ExactRow> exact = build_tap_rows();
  SincTapTable table{std::vector<SincTapRow>(kSincPhases + 1), std::vector<SincTapRow>(kSincPhases)};
  for (uint64_t j = 0; j <= kSincPhases; ++j) {
    for (uint64_t t = 0; t < kSincTaps; ++t) {
      table.rows[j][t / kSincLanes][t % kSincLanes] = static_cast<float>(exact[j][t]);
      if (j < kSincPhases) table.steps[j][t / kSincLanes][t % kSincLanes] = static_cast<float>(exact[j + 1][t] - exact[j][t]);
    }
  }
  return table;
}

const SincTapTable& tap_table() {
  static const SincTapTable table = build_tap_table();
  return table;
}

// The calling thread's buffer of `floats` floats. It keeps its capacity from
// read to read; under AddressSanitizer the part beyond this read's window is
// poisoned, so that a read past the window is caught as it was with a buffer
// of the window's own size, instead of taking an earlier, longer window's floats.
std::vector<float>& thread_channel_buffer(size_t floats) {
  thread_local std::vector<float> channels;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(channels.data(), channels.capacity() * sizeof(float));
#endif
  channels.resize(floats);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(channels.data() + floats, (channels.capacity() - floats) * sizeof(float));
#endif
  return channels;
}

#if defined(__SANITIZE_ADDRESS__)
// Reports the first poisoned byte of [begin, begin + bytes) as the access
// the uninstrumented loop would have made there. Never inlined, so that the
// report's first frame is the reader that called it.
[[gnu::noinline]] void report_if_poisoned(uintptr_t begin, size_t bytes, bool is_write, size_t access_bytes) {
  // The address is only compared with the sanitizer's map, never touched here.
  void* const bad = __asan_region_is_poisoned(reinterpret_cast<void*>(begin), bytes);
  if (bad != nullptr) {
    __asan_report_error(__builtin_extract_return_addr(__builtin_return_address(0)), __builtin_frame_address(0),
                        __builtin_frame_address(0), bad, is_write ? 1 : 0, access_bytes);
  }
}
#endif

// The inner loop runs without the sanitizer's checks. Its reads, from
// floor(first) - kSincHalfTaps + 1 to floor(last) + kSincHalfTaps, cover one
// unbroken span of each channel (a read takes 2 x kSincHalfTaps frames, and
// the positions move by about one frame from one to the next), so one check
// of that span finds what a check of every read would. Its writes fill
// `out`'s first 2 x frames values, which are checked the same way: a short
// or freed output is as much the loop's fault as a read past the window.
void check_sinc_span([[maybe_unused]] const float* left_in, [[maybe_unused]] const float* right_in,
                     [[maybe_unused]] double first, [[maybe_unused]] double step, [[maybe_unused]] uint64_t frames,
                     [[maybe_unused]] const int16_t* out) {
#if defined(__SANITIZE_ADDRESS__)
  if (frames == 0) return;
  const double last = first + static_cast<double>(frames - 1) * step;
  const auto low = static_cast<int64_t>(std::floor(std::min(first, last))) + 1 - static_cast<int64_t>(kSincHalfTaps);
  const auto high = static_cast<int64_t>(std::floor(std::max(first, last))) + static_cast<int64_t>(kSincHalfTaps);
  const auto span_bytes = static_cast<size_t>(high - low + 1) * sizeof(float);
  for (const float* channel : {left_in, right_in}) {
    const auto begin = reinterpret_cast<uintptr_t>(channel) + static_cast<uintptr_t>(low) * sizeof(float);
    report_if_poisoned(begin, span_bytes, false, sizeof(float));
  }
  report_if_poisoned(reinterpret_cast<uintptr_t>(out), 2 * frames * sizeof(int16_t), true, sizeof(int16_t));
#endif
}

}  // namespace

bool sinc_copy_runs_here(SincCopy copy) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return copy == SincCopy::Plain || wide;
}

void read_stereo_sinc_with(SincCopy copy, std::span<const int16_t> window, double first, double step, uint64_t frames,
                           int16_t* out) {
  const SincTapTable& table = tap_table();
  // Every window frame feeds up to 2 x kSincHalfTaps outputs: convert it once,
  // one channel after the other, so each output reads its taps' samples in a row.
  // The buffer is the calling thread's own and keeps its capacity: a read
  // runs for every packet on the real-time threads, which should not wait on
  // the allocator.
  const size_t window_frames = window.size() / 2;
  std::vector<float>& channels = thread_channel_buffer(2 * window_frames);
  float* const left_in = channels.data();
  float* const right_in = channels.data() + window_frames;
  for (size_t i = 0; i < window_frames; ++i) {
    left_in[i] = window[2 * i];
    right_in[i] = window[2 * i + 1];
  }
  check_sinc_span(left_in, right_in, first, step, frames, out);
  read_sinc_frames(copy, table, left_in, right_in, first, step, frames, out);
}

void read_stereo_sinc(std::span<const int16_t> window, double first, double step, uint64_t frames, int16_t* out) {
  const SincCopy copy = sinc_copy_runs_here(SincCopy::Wide) ? SincCopy::Wide : SincCopy::Plain;
  read_stereo_sinc_with(copy, window, first, step, frames, out);
}
