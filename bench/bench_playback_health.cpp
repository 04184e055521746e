// Cost of the playback worker's own per-second work: one second of test tone
// (125 packets generated and submitted to a reservoir that the benchmark keeps
// drained, as the pump would) and one health tick's 1 s line. Reported as time
// per second of audio, i.e. the share of one core.
#include <benchmark/benchmark.h>

#include "playback/health/health_lines.h"
#include "sources/test_tone.h"

namespace {

void BM_ToneSecond(benchmark::State& state) {
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  uint64_t frame = 0;
  for (auto _ : state) {
    for (int block = 0; block < 125; ++block) {
      const std::vector<int16_t> samples = make_tone_block(frame % kTonePlannedFrames, kTonePacketFrames);
      submit_pcm_to_reservoir(reservoir, samples);
      frame += kTonePacketFrames;
    }
    std::lock_guard<std::mutex> lock(reservoir.mutex);
    benchmark::DoNotOptimize(read_samples(reservoir.fifo, 125 * 2 * kTonePacketFrames));
  }
}
BENCHMARK(BM_ToneSecond)->Unit(benchmark::kMicrosecond);

void BM_HealthSecondLine(benchmark::State& state) {
  HealthTickInputs inputs;
  inputs.session_id = 1;
  inputs.source_name = "Test Tone";
  inputs.stream.rtp_packets = 125;
  inputs.reservoir.level = ReservoirLevelSums{100.0, 0.5, 88200, 0, 0};
  const HealthBaseline baseline;
  HealthWindow window;
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_master_clock_graph_health(inputs, baseline, window));
    benchmark::DoNotOptimize(format_audio_render_health(1, window, 0, 0, 0, std::nullopt));
  }
}
BENCHMARK(BM_HealthSecondLine)->Unit(benchmark::kMicrosecond);

}  // namespace
