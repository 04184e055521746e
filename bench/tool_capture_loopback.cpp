// Captures a 1 kHz tone from a null sink of a private PulseAudio daemon for a
// while and reports the capture thread's CPU time as a share of one core, the
// whole process's (the server's event thread copies the packets), the delay
// from the server's capture time of a packet to its block's hand-over to the
// sink (median, p99), and lost blocks (discontinuities and gaps in the device
// position), also without the first two seconds, in which the server settles
// the monitor's latency. Usage: tool_capture_loopback [seconds] [runs] [idle_sleep_ms]
// (default 60 1 2)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/process_signals.h"
#include "support/pulse_test_daemon.h"
#include "sources/wasapi_loopback_capture.h"

namespace {

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

struct Figures {
  double thread_cpu_percent = 0, process_cpu_percent = 0, delay_median_ms = 0, delay_p99_ms = 0;
  double settled_median_ms = 0, settled_p99_ms = 0;
  uint64_t blocks = 0, discontinuities = 0, position_gaps = 0, untimed = 0;
};

// Runs on the capture thread: every field is touched there only.
struct Meter {
  double thread_cpu_start = 0, thread_cpu_end = 0, process_cpu_start = 0, process_cpu_end = 0;
  int64_t wall_start_us = 0, wall_end_us = 0;
  int64_t end_us = 0;  // the sink refuses blocks from here on, which ends the run
  std::vector<double> delays_ms;
  std::vector<double> settled_delays_ms;  // from the third second on
  uint64_t expected_position = 0;
  bool started = false;
  Figures figures;

  bool on_block(const qom::WasapiLoopbackBlockInfo& info) {
    const int64_t now = monotonic_us();
    if (!started) {
      started = true;
      thread_cpu_start = cpu_ms(RUSAGE_THREAD);
      process_cpu_start = cpu_ms(RUSAGE_SELF);
      wall_start_us = now;
      expected_position = info.device_position;
    }
    if (info.timestamp_from_qpc) {
      const double delay_ms = static_cast<double>(now - static_cast<int64_t>(info.timestamp_us)) / 1000.0;
      delays_ms.push_back(delay_ms);
      if (now - wall_start_us >= 2000000) settled_delays_ms.push_back(delay_ms);
    } else {
      ++figures.untimed;
    }
    if (info.device_position != expected_position) ++figures.position_gaps;
    expected_position = info.device_position + info.device_frames;
    if (info.data_discontinuity) ++figures.discontinuities;
    ++figures.blocks;
    thread_cpu_end = cpu_ms(RUSAGE_THREAD);
    process_cpu_end = cpu_ms(RUSAGE_SELF);
    wall_end_us = now;
    return now < end_us;
  }
};

Figures measure(int seconds, uint32_t idle_sleep_ms) {
  WasapiCaptureConfig config;
  config.device_index = -1;
  config.sample_rate = 44100;
  config.capture_buffer_ms = 60;
  config.idle_sleep_ms = idle_sleep_ms;
  Meter meter;
  meter.end_us = monotonic_us() + int64_t{seconds} * 1000000;
  StopFlag stop;
  WasapiCaptureResult result;
  std::thread capture([&] {
    const ThreadFaultStack fault_stack;
    result = capture_wasapi_loopback(config, stop,
                                     [&](auto&, auto, auto, const auto& info) { return meter.on_block(info); });
  });
  capture.join();
  if (!result.error.empty()) std::fprintf(stderr, "capture error: %s\n", result.error.c_str());
  Figures figures = meter.figures;
  const double wall_ms = static_cast<double>(meter.wall_end_us - meter.wall_start_us) / 1000.0;
  if (wall_ms > 0) {
    figures.thread_cpu_percent = 100.0 * (meter.thread_cpu_end - meter.thread_cpu_start) / wall_ms;
    figures.process_cpu_percent = 100.0 * (meter.process_cpu_end - meter.process_cpu_start) / wall_ms;
  }
  figures.delay_median_ms = percentile(meter.delays_ms, 0.5);
  figures.delay_p99_ms = percentile(meter.delays_ms, 0.99);
  figures.settled_median_ms = percentile(meter.settled_delays_ms, 0.5);
  figures.settled_p99_ms = percentile(meter.settled_delays_ms, 0.99);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const auto idle_sleep_ms = static_cast<uint32_t>(argc > 3 ? std::max(1, std::atoi(argv[3])) : 2);
  duv_test::PulseTestDaemon daemon({{"out48", "float32le", 48000, 2, ""}});
  if (!daemon.ready()) {
    std::fprintf(stderr, "no test daemon\n");
    return 1;
  }
  if (daemon.pactl({"load-module", "module-sine", "sink=out48", "frequency=1000"}).exit_code != 0) {
    std::fprintf(stderr, "no tone\n");
    return 1;
  }
  for (int run = 1; run <= runs; ++run) {
    const Figures f = measure(seconds, idle_sleep_ms);
    std::printf(
        "run=%d seconds=%d idle_sleep_ms=%u blocks=%llu capture_thread_cpu=%.3f%% process_cpu=%.3f%% "
        "delay_median_ms=%.2f delay_p99_ms=%.2f settled_median_ms=%.2f settled_p99_ms=%.2f discontinuities=%llu "
        "position_gaps=%llu untimed_blocks=%llu\n",
        run, seconds, idle_sleep_ms, static_cast<unsigned long long>(f.blocks), f.thread_cpu_percent, f.process_cpu_percent,
        f.delay_median_ms, f.delay_p99_ms, f.settled_median_ms, f.settled_p99_ms, static_cast<unsigned long long>(f.discontinuities),
        static_cast<unsigned long long>(f.position_gaps), static_cast<unsigned long long>(f.untimed));
    std::fflush(stdout);
  }
  return 0;
}
