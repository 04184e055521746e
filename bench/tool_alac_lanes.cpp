// The cost of one 352-frame block through each ALAC lane in steady state:
// median and p99 of the lane call, and for the hybrid lane also its oracle
// worker's CPU time per block, against the real-time budget of one block
// (7.98 ms at 44.1 kHz) and the goal of 1% of one core. The oracle is waited
// for after every block, so the hybrid lane runs with its gate open as it
// would in real time. Runs are repeated and interleaved lane by lane.
// Usage: tool_alac_lanes [runs]   (default 3)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/alac/alac_signal_corpus.h"
#include "alac/alac_lane_encoder.h"
#include "support/test_support.h"

namespace {

constexpr double kBlockBudgetNs = 352.0 / 44100.0 * 1e9;
constexpr size_t kWarmupBlocks = 64;

int64_t thread_cpu_ns(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct RunFigures {
  double median_ns = 0, p99_ns = 0, oracle_ns_per_block = 0;
  size_t packets = 0, blocks = 0, compressed = 0;
};

RunFigures run_lane(int lane, const std::vector<int16_t>& pcm) {
  RunFigures f;
  auto e = create_alac_lane_encoder(44100, 2, 352, false, lane);
  if (!e->available) {
    std::fprintf(stderr, "lane %d unavailable: %s\n", lane, e->last_error.c_str());
    return f;
  }
  const size_t blocks = pcm.size() / 704;
  std::vector<double> times;
  int64_t oracle_start = 0;
  for (size_t b = 0; b < blocks; ++b) {
    if (b == kWarmupBlocks && e->oracle) oracle_start = thread_cpu_ns(e->oracle->worker);
    const auto t0 = std::chrono::steady_clock::now();
    const auto packets = encode_alac_lane_packets(e.get(), {pcm.data() + b * 704, 704}, 1.0f);
    const auto t1 = std::chrono::steady_clock::now();
    if (e->oracle) {
      (void)duv_test::wait_until([&] { return e->oracle->compared.load() == e->oracle->submitted.load(); },
                                 std::chrono::seconds(10));
    }
    if (b < kWarmupBlocks) continue;
    times.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    f.packets += packets.size();
    for (const auto& p : packets) f.compressed += p.used_ag0_compressed;
  }
  f.blocks = times.size();
  if (e->oracle && f.blocks != 0) {
    f.oracle_ns_per_block = static_cast<double>(thread_cpu_ns(e->oracle->worker) - oracle_start) /
                            static_cast<double>(f.blocks);
  }
  f.median_ns = percentile(times, 0.5);
  f.p99_ns = percentile(times, 0.99);
  destroy_alac_lane_encoder(e);
  return f;
}

double median_of(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto child = duv_test::run_child(alac_corpus::music_like_ffmpeg_argv(12.0), std::chrono::seconds(60));
  std::vector<alac_corpus::Signal> signals;
  signals.push_back({"music_like", alac_corpus::samples_from_s16le(child.stdout_text)});
  for (auto& s : alac_corpus::synthetic_signals(352 * 1000)) {
    if (s.name == "white_noise_full" || s.name == "sine_440") signals.push_back(std::move(s));
  }
  std::printf("budget per block %.0f ns; 1%% of one core = %.0f ns per block\n", kBlockBudgetNs,
              kBlockBudgetNs / 100);
  std::printf("%-18s %4s %12s %12s %14s %12s %9s %11s\n", "signal", "lane", "median_ns", "p99_ns", "oracle_ns/blk",
              "total_p50", "%core", "compressed");
  for (const auto& signal : signals) {
    if (signal.pcm.size() < 704 * (kWarmupBlocks + 100)) {
      std::fprintf(stderr, "%s: too short (%s)\n", signal.name.c_str(), child.stderr_text.c_str());
      continue;
    }
    std::map<int, std::vector<RunFigures>> by_lane;
    for (int run = 0; run < runs; ++run) {
      for (int lane = 0; lane < 5; ++lane) by_lane[lane].push_back(run_lane(lane, signal.pcm));
    }
    for (const auto& [lane, figures] : by_lane) {
      std::vector<double> medians, p99s, oracle;
      for (const auto& f : figures) {
        medians.push_back(f.median_ns);
        p99s.push_back(f.p99_ns);
        oracle.push_back(f.oracle_ns_per_block);
      }
      const double total = median_of(medians) + median_of(oracle);
      std::printf("%-18s %4d %12.0f %12.0f %14.0f %12.0f %8.3f%% %5zu/%-5zu\n", signal.name.c_str(), lane,
                  median_of(medians), median_of(p99s), median_of(oracle), total, 100.0 * total / kBlockBudgetNs,
                  figures.back().compressed, figures.back().blocks);
    }
  }
  return 0;
}
