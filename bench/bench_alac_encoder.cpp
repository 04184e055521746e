// The ALAC encoders against FFmpeg's ALAC encoder, like for like: the same
// packet size on the same PCM. Frames per second and compressed bytes over
// two corpora, measured separately: "music" (recorded sounds and music from a
// Debian sound theme, and the music-like signal) and "synthetic" (the codec
// tests' synthetic signals, full-scale ones among them). One iteration
// encodes the whole corpus.
//
//   own_encode_ag0_packet  the entry point the lanes call, 352-frame packets
//   own_compressed_core    the stereo decision and coding alone, 352 frames
//   layer_encoder/N        the codec layer's encoder object, N-frame packets
//   ffmpeg/N               FFmpeg's encoder: 4096 is its own packet size (one
//                          encoder per stream); 352 takes one encoder per
//                          packet, since it ignores a requested size
//
// Counters: frames_per_packet (corpus frames / packets: the packet size really
// used), compressed_bytes and ratio_pct (bytes / PCM bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/alac_layer_formats.h"
#include "support/alac_signal_corpus.h"
#include "support/ffmpeg_alac.h"
#include "alac/alac352_encoder.h"
#include "alac/codec/alac_encoder.h"
#include "alac/codec/alac_stereo_encoder.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSyntheticSeconds = 5;
constexpr double kMusicLikeSeconds = 10.0;
constexpr double kWholeRecordings = 60.0;  // longer than any of them

using Corpus = std::vector<alac_corpus::Signal>;

alac_corpus::Signal ffmpeg_signal(std::string name, const std::vector<std::string>& argv) {
  return {std::move(name),
          alac_corpus::samples_from_s16le(duv_test::run_child(argv, std::chrono::seconds(60)).stdout_text)};
}

const Corpus& music() {
  static const Corpus signals = {
      ffmpeg_signal("recorded", alac_corpus::recorded_ffmpeg_argv(kWholeRecordings)),
      ffmpeg_signal("music_like", alac_corpus::music_like_ffmpeg_argv(kMusicLikeSeconds)),
  };
  return signals;
}

const Corpus& synthetic() {
  static const Corpus signals =
      alac_corpus::synthetic_signals(static_cast<uint32_t>(kSyntheticSeconds * alac_corpus::kRate));
  return signals;
}

// Argument 0 of every benchmark picks the corpus.
const Corpus& corpus(const benchmark::State& state) { return state.range(0) == 0 ? music() : synthetic(); }

void report(benchmark::State& state, size_t bytes, size_t packets) {
  size_t frames = 0;
  for (const auto& s : corpus(state)) frames += s.pcm.size() / 2;
  const double f = static_cast<double>(frames);
  state.SetLabel(state.range(0) == 0 ? "music" : "synthetic");
  state.counters["frames_per_s"] = benchmark::Counter(f, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames_per_packet"] = packets == 0 ? 0.0 : f / static_cast<double>(packets);
  state.counters["compressed_bytes"] = static_cast<double>(bytes);
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(bytes) / (f * 4);
}

// Calls encode(pcm, frames) for every block of block_frames of every signal;
// encode returns the packet's bytes.
template <class NewStream, class Encode>
void run_blocks(benchmark::State& state, uint32_t block_frames, NewStream new_stream, Encode encode) {
  size_t bytes = 0;
  size_t packets = 0;
  for (auto _ : state) {
    bytes = 0;
    packets = 0;
    for (const auto& s : corpus(state)) {
      auto stream = new_stream();
      const size_t frames = s.pcm.size() / 2;
      for (size_t at = 0; at < frames; at += block_frames) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block_frames, frames - at));
        bytes += encode(stream, s.pcm.data() + 2 * at, n);
        ++packets;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes, packets);
}

void BM_OwnEncodeAg0Packet(benchmark::State& state) {
  run_blocks(state, 352, [] { return Alac352EncoderState{}; },
             [](Alac352EncoderState& enc, const int16_t* pcm, uint32_t n) {
               uint8_t out[1412];
               return encode_ag0_packet(enc, pcm, n, out, sizeof out).packet_bytes;
             });
}

struct CoreStream {
  AlacStereoHistory history;
  int32_t mu[352], mv[352], ru[352], rv[352];
};

void BM_OwnCompressedCore(benchmark::State& state) {
  run_blocks(state, 352, [] { return CoreStream{}; }, [](CoreStream& c, const int16_t* pcm, uint32_t n) {
    const AlacStereoWork work{c.mu, c.mv, c.ru, c.rv};
    uint8_t out[2048];
    AlacBitWriter w;
    alac_bits_writer_init(w, out, sizeof out);
    AlacStereoDecision d;
    alac_encode_stereo16(c.history, pcm, n, 352, work, w, d);
    return alac_bits_position(w) / 8;
  });
}

// Argument 1: frames per packet.
void BM_LayerEncoder(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(1));
  const AlacFormatDescription in = alac_formats::pcm16_stereo();
  const AlacFormatDescription out = alac_formats::alac_stereo(frames);
  std::vector<uint8_t> packet(4 * size_t{frames} + 64);
  run_blocks(
      state, frames,
      [&] {
        auto enc = std::make_unique<AlacEncoder>();
        alac_encoder_set_frame_size(*enc, frames);
        if (alac_encoder_init(*enc, out) != 0) state.SkipWithError("layer encoder init failed");
        return enc;
      },
      [&](std::unique_ptr<AlacEncoder>& enc, const int16_t* pcm, uint32_t n) {
        int32_t bytes = static_cast<int32_t>(n * 4);
        if (alac_encoder_encode(*enc, in, out, reinterpret_cast<const uint8_t*>(pcm), packet.data(), packet.size(),
                                &bytes) != 0) {
          state.SkipWithError("layer encode failed");
        }
        return static_cast<size_t>(bytes);
      });
}

// Argument 1: 4096 (its own packet size, one encoder per stream) or 352 (one
// encoder per packet).
void BM_FfmpegAlacEncoder(benchmark::State& state) {
  const int frames_per_packet = state.range(1) == 4096 ? 0 : static_cast<int>(state.range(1));
  size_t bytes = 0;
  size_t packets = 0;
  for (auto _ : state) {
    bytes = 0;
    packets = 0;
    for (const auto& s : corpus(state)) {
      const auto r = ffmpeg_alac::encode(s.pcm, frames_per_packet);
      if (!r.ok) state.SkipWithError(r.error.c_str());
      for (const auto& p : r.packets) bytes += p.size();
      packets += r.packets.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes, packets);
}

BENCHMARK(BM_OwnEncodeAg0Packet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OwnCompressedCore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LayerEncoder)->ArgsProduct({{0, 1}, {352, 4096}})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegAlacEncoder)->ArgsProduct({{0, 1}, {352, 4096}})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
