// The own ALAC352 compressed encoder against FFmpeg's ALAC encoder on the
// codec tests' PCM corpus: frames per second and compressed bytes. One
// iteration encodes the whole corpus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "../tests/alac/alac_signal_corpus.h"
#include "../tests/alac/ffmpeg_alac.h"
#include "alac/alac352_encoder.h"
#include "platform/alac/alac_stereo_encoder.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSeconds = 5;

const std::vector<alac_corpus::Signal>& corpus() {
  static const std::vector<alac_corpus::Signal> signals = [] {
    auto s = alac_corpus::synthetic_signals(static_cast<uint32_t>(kSeconds * alac_corpus::kRate));
    s.push_back({"music_like", alac_corpus::samples_from_s16le(
                                   duv_test::run_child(alac_corpus::music_like_ffmpeg_argv(2.0 * kSeconds), std::chrono::seconds(60)).stdout_text)});
    return s;
  }();
  return signals;
}

size_t corpus_frames() {
  size_t frames = 0;
  for (const auto& s : corpus()) frames += s.pcm.size() / 2;
  return frames;
}

void report(benchmark::State& state, size_t bytes) {
  const double frames = static_cast<double>(corpus_frames());
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["compressed_bytes"] = static_cast<double>(bytes);
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(bytes) / (frames * 4);
}

// The entry point the lanes call: every call also runs the Rice battery.
void BM_OwnEncodeAg0Packet(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& s : corpus()) {
      Alac352EncoderState enc;
      uint8_t out[1412];
      const size_t frames = s.pcm.size() / 2;
      for (size_t at = 0; at < frames; at += 352) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(352, frames - at));
        bytes += encode_ag0_packet(enc, s.pcm.data() + 2 * at, n, out, sizeof out).packet_bytes;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes);
}

// The compressed encoder itself: the stereo decision and coding, no battery.
void BM_OwnCompressedCore(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& s : corpus()) {
      AlacStereoHistory history;
      int32_t mu[352], mv[352], ru[352], rv[352];
      const AlacStereoWork work{mu, mv, ru, rv};
      uint8_t out[2048];
      const size_t frames = s.pcm.size() / 2;
      for (size_t at = 0; at < frames; at += 352) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(352, frames - at));
        AlacBitWriter w;
        alac_bits_writer_init(w, out, sizeof out);
        AlacStereoDecision d;
        alac_encode_stereo16(history, s.pcm.data() + 2 * at, n, 352, work, w, d);
        bytes += alac_bits_position(w) / 8;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes);
}

// FFmpeg's ALAC encoder; arg 0 keeps its default frame size.
void BM_FfmpegAlacEncoder(benchmark::State& state) {
  size_t bytes = 0;
  int frame_size = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& s : corpus()) {
      const auto r = ffmpeg_alac::encode(s.pcm, static_cast<int>(state.range(0)));
      if (!r.ok) state.SkipWithError(r.error.c_str());
      frame_size = r.frame_size;
      for (const auto& p : r.packets) bytes += p.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes);
  state.counters["frame_size"] = frame_size;
}

BENCHMARK(BM_OwnEncodeAg0Packet)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OwnCompressedCore)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegAlacEncoder)->Arg(0)->Arg(352)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
