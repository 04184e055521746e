// The cost of one 352-frame block through each ALAC lane in steady state:
// median and p99 of the lane call, and for the hybrid lane also its oracle
// worker's CPU time per block, against the real-time budget of one block
// (7.98 ms at 44.1 kHz) and the goal of 1% of one core. Every lane gets a
// block every 2 ms, as an audio worker does (so caches are as cold as they
// are between real blocks), and the oracle has caught up before the next
// block, so the hybrid lane runs with its gate open as it would in real time.
// Runs are repeated and interleaved lane by lane. The steps' line times each
// step in a tight loop.
// Usage: tool_alac_lanes [runs]   (default 3)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/alac_signal_corpus.h"
#include "alac/alac352_encoder.h"
#include "alac/alac352_verify.h"
#include "alac/alac_lane_encoder.h"
#include "alac/alac_lane_packets.h"
#include "alac/alac_native_gate.h"
#include "support/test_support.h"

namespace {

// Nanoseconds of audio in one block: 352 / 44100 s is about 7,981,859 ns, so the 1% goal printed
// by main is about 79,819 ns.
constexpr double kBlockBudgetNs = 352.0 / 44100.0 * 1e9;
// The first 64 blocks are encoded but not counted, so first-use costs stay out of the medians.
constexpr size_t kWarmupBlocks = 64;
constexpr size_t kMeasuredBlocks = 400;
constexpr auto kBlockInterval = std::chrono::milliseconds(2);

// Reads the CPU clock of another thread, so the thread must not have been joined yet. The result
// is a running total and only differences between two readings mean anything.
int64_t thread_cpu_ns(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
  // where tv_sec is narrower.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// CPU time of the calling thread alone: sleeping, being preempted and the oracle worker's own work
// do not count in it.
int64_t own_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Takes a copy because it sorts. The index is rounded down and nothing is interpolated: for 400
// values q = 0.99 gives 395.01, so element 395, and q = 0.5 gives element 199, the lower of the
// two middle ones.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// The figures of one lane in one run. They stay zero for a lane that is unavailable, which main
// still prints as a row.
struct RunFigures {
  double median_ns = 0, p99_ns = 0, cpu_median_ns = 0, oracle_ns_per_block = 0;
  size_t packets = 0, blocks = 0, compressed = 0;
};

RunFigures run_lane(int lane, const std::vector<int16_t>& pcm) {
  RunFigures f;
  auto e = create_alac_lane_encoder(44100, 2, 352, false, lane);
  if (!e->available) {
    std::fprintf(stderr, "lane %d unavailable: %s\n", lane, e->last_error.c_str());
    return f;
  }
  // 704 samples are 352 stereo frames. A signal of 1000 blocks is cut to 64 + 400 = 464, and a
  // trailing partial block is dropped.
  const size_t blocks = std::min(pcm.size() / 704, kWarmupBlocks + kMeasuredBlocks);
  std::vector<double> times, cpu_times;
  int64_t oracle_start = 0;
  for (size_t b = 0; b < blocks; ++b) {
    // Read before the first measured block is submitted. The wait at the end of the previous round
    // has let the worker catch up, so its warm-up work falls before this reading.
    if (b == kWarmupBlocks && e->oracle) oracle_start = thread_cpu_ns(e->oracle->worker);
    // The CPU readings enclose the wall-clock readings, so the CPU figure also carries the small
    // cost of reading the steady clock twice.
    const int64_t c0 = own_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    const auto packets = encode_alac_lane_packets(e.get(), {pcm.data() + b * 704, 704}, 1.0f);
    const auto t1 = std::chrono::steady_clock::now();
    const int64_t c1 = own_cpu_ns();
    // The pause counts from the end of the call, so blocks start 2 ms plus the call's own time
    // apart. It comes after both end readings and enters neither figure.
    std::this_thread::sleep_until(t1 + kBlockInterval);
    if (e->oracle) {
      (void)duv_test::wait_until([&] { return e->oracle->compared.load() == e->oracle->submitted.load(); },
                                 std::chrono::seconds(10));
    }
    // Warm-up blocks skip only the bookkeeping; they are paced and waited for like the measured
    // ones.
    if (b < kWarmupBlocks) continue;
    times.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    cpu_times.push_back(static_cast<double>(c1 - c0));
    f.packets += packets.size();
    for (const auto& p : packets) f.compressed += p.used_ag0_compressed;
  }
  f.blocks = times.size();
  // Without measured blocks oracle_start was never set and the division would be by zero, so the
  // figure stays 0.
  if (e->oracle && f.blocks != 0) {
    f.oracle_ns_per_block = static_cast<double>(thread_cpu_ns(e->oracle->worker) - oracle_start) /
                            static_cast<double>(f.blocks);
  }
  f.median_ns = percentile(times, 0.5);
  f.p99_ns = percentile(times, 0.99);
  f.cpu_median_ns = percentile(cpu_times, 0.5);
  // Comes after the last reading of the oracle worker's clock, which needs the encoder's thread to
  // exist still.
  destroy_alac_lane_encoder(e);
  return f;
}

double median_of(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Median thread CPU time per block of each step the lanes are made of.
void print_component_costs(const std::string& name, const std::vector<int16_t>& pcm) {
  AlacEncoder reference;
  const AlacReferenceCodec& codec = platform_alac_reference_codec();
  const AlacFormatDescription input = alac_lane_input_format(44100, 2);
  const AlacFormatDescription output = alac_lane_output_format(44100, 2, 352);
  if (open_reference_encoder(codec, reference, output) != 0) return;
  // The cookie is read once, after the encoder has been opened, and serves the decode gate for
  // every block.
  const std::vector<uint8_t> cookie = read_reference_cookie(codec, reference, 2).bytes;
  Alac352EncoderState own;
  std::vector<uint8_t> ref_packet(kReferencePacketCapacity), own_packet(1412);
  std::vector<double> t_ref, t_gate, t_own, t_verify;
  // Runs through the signal without pauses, stopping one whole block before its end: 1000 blocks
  // give 999 samples per step. Each check works on the packet its encoder has just made, so the
  // order of the steps matters.
  for (size_t b = 0; b + 1 < pcm.size() / 704; ++b) {
    const int16_t* block = pcm.data() + b * 704;
    int32_t status = 0;
    int64_t c = own_cpu_ns();
    const size_t ref_len =
        encode_reference_block(codec, reference, input, output, block, 704, ref_packet.data(), ref_packet.size(), &status);
    t_ref.push_back(static_cast<double>(own_cpu_ns() - c));
    c = own_cpu_ns();
    (void)passes_reference_decode_gate(cookie, ref_packet.data(), ref_len, block, 352, "bench", b, nullptr);
    t_gate.push_back(static_cast<double>(own_cpu_ns() - c));
    c = own_cpu_ns();
    // The same encoder state carries on from block to block, and the verification below is given
    // it as this call left it.
    const Alac352EncodeResult r = encode_ag0_packet(own, block, 352, own_packet.data(), own_packet.size());
    t_own.push_back(static_cast<double>(own_cpu_ns() - c));
    c = own_cpu_ns();
    (void)verify_ag0_packet(&own, own_packet.data(), r.packet_bytes, block, 352);
    t_verify.push_back(static_cast<double>(own_cpu_ns() - c));
  }
  std::printf("%-18s steps (median CPU ns): reference_encode=%.0f reference_decode_gate=%.0f own_encode=%.0f "
              "own_verify=%.0f\n",
              name.c_str(), median_of(t_ref), median_of(t_gate), median_of(t_own), median_of(t_verify));
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 1, or text that is not a number, becomes one run, so every lane has figures to
  // take medians of.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto child = duv_test::run_child(alac_corpus::music_like_ffmpeg_argv(12.0), std::chrono::seconds(60));
  std::vector<alac_corpus::Signal> signals;
  signals.push_back({"music_like", alac_corpus::samples_from_s16le(child.stdout_text)});
  for (auto& s : alac_corpus::synthetic_signals(352 * 1000)) {
    if (s.name == "white_noise_full" || s.name == "sine_440") signals.push_back(std::move(s));
  }
  std::printf("budget per block %.0f ns; 1%% of one core = %.0f ns per block\n", kBlockBudgetNs,
              kBlockBudgetNs / 100);
  std::printf("%-18s %4s %10s %10s %10s %13s %10s %8s %11s\n", "signal", "lane", "wall_p50", "wall_p99", "cpu_p50",
              "oracle_cpu/blk", "cpu_total", "%core", "compressed");
  for (const auto& signal : signals) {
    // Asks for at least 100 measured blocks after the warm-up: 164 * 704 = 115,456 samples, about
    // 1.3 s. An ffmpeg child that delivered no sound is caught here too, which is why its error
    // output is printed.
    if (signal.pcm.size() < 704 * (kWarmupBlocks + 100)) {
      std::fprintf(stderr, "%s: too short (%s)\n", signal.name.c_str(), child.stderr_text.c_str());
      continue;
    }
    std::map<int, std::vector<RunFigures>> by_lane;
    for (int run = 0; run < runs; ++run) {
      // All five lanes run once before any runs again, so a slow drift of the machine's speed
      // touches them alike.
      for (int lane = 0; lane < 5; ++lane) by_lane[lane].push_back(run_lane(lane, signal.pcm));
    }
    for (const auto& [lane, figures] : by_lane) {
      std::vector<double> medians, p99s, cpu, oracle;
      for (const auto& f : figures) {
        medians.push_back(f.median_ns);
        p99s.push_back(f.p99_ns);
        cpu.push_back(f.cpu_median_ns);
        oracle.push_back(f.oracle_ns_per_block);
      }
      // A sum of two medians, not the median of per-run sums; the oracle part is 0 for a lane
      // without one. A total of 40,000 ns prints as about 0.501% of a core.
      const double total = median_of(cpu) + median_of(oracle);
      std::printf("%-18s %4d %10.0f %10.0f %10.0f %13.0f %10.0f %7.3f%% %5zu/%-5zu\n", signal.name.c_str(), lane,
                  median_of(medians), median_of(p99s), median_of(cpu), median_of(oracle), total,
                  100.0 * total / kBlockBudgetNs, figures.back().compressed, figures.back().blocks);
    }
    print_component_costs(signal.name, signal.pcm);
  }
  return 0;
}
