// Streams a live tone through the whole pipeline (reservoir, bridge, handle,
// translator, audio worker, lane encoder, sender) to a loopback receiver and
// reports: CPU time of the pipeline and sender threads as % of one core,
// their wake-ups per second, resident memory at start and end, the
// source-to-wire latency (block submitted -> datagram sent) median and p99,
// and the send lateness p99; then one row per engine thread (the pump thread
// running the bridge, then the library's threads in start order: translator,
// audio worker, sender) and the load average before and after. A reference
// row gives the same figures for a bare thread that sleeps to each 352-frame
// block's deadline in the same run (one absolute timed sleep per block), and
// the engine's CPU and wake-ups are also given as a ratio to it, so runs on a
// machine loaded differently can be compared.
// Usage: tool_pipeline_stream [seconds] [lane]   (defaults 60 and 2)
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sink.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "platform/process_signals.h"

namespace {

constexpr uint64_t kBlockFrames = 352;

int64_t now_ns() { return steady_clock_ns(); }

pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

uint64_t status_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

uint64_t rss_kib() { return status_value("/proc/self/status", "VmRSS:"); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + "/" + five + "/" + fifteen;
}

// CPU ms (scheduler run time, ns resolution) and context switches of one thread.
struct ThreadUse {
  double cpu_ms = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};

ThreadUse thread_use(pid_t tid) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  ThreadUse use;
  use.voluntary = status_value(base + "/status", "voluntary_ctxt_switches:");
  use.involuntary = status_value(base + "/status", "nonvoluntary_ctxt_switches:");
  std::ifstream sched(base + "/schedstat");
  double run_ns = 0;
  if (sched >> run_ns) use.cpu_ms = run_ns / 1e6;
  return use;
}

// Every thread of the process but the excluded ones, by thread id (start order).
std::map<pid_t, ThreadUse> engine_use(const std::set<pid_t>& excluded) {
  std::map<pid_t, ThreadUse> use;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (excluded.count(tid) == 0) use[tid] = thread_use(tid);
  }
  return use;
}

struct ThreadRow {
  std::string role;
  pid_t tid = 0;
  ThreadUse use;
};

// Per-thread use since each thread started (every engine thread starts inside
// the measured window); the pump first, then the others in start order.
std::vector<ThreadRow> engine_rows(const std::map<pid_t, ThreadUse>& end, pid_t pump) {
  static const char* const kRoles[] = {"translator", "audio_worker", "sender"};
  std::vector<ThreadRow> rows{{"bridge", pump, {}}};
  size_t next_role = 0;
  for (const auto& [tid, e] : end) {
    if (tid == pump) {
      rows[0].use = e;
    } else {
      rows.push_back({next_role < 3 ? kRoles[next_role++] : "other", tid, e});
    }
  }
  return rows;
}

PcmBlock tone(uint64_t first, uint64_t frames) {
  PcmBlock b(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 1000.0 * (first + i) / 44100.0)));
    b[2 * i] = b[2 * i + 1] = v;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const int lane = argc > 2 ? std::atoi(argv[2]) : 2;
  std::set<pid_t> excluded{this_tid()};
  std::mutex excluded_mutex;
  auto exclude_me = [&] {
    std::lock_guard<std::mutex> lock(excluded_mutex);
    excluded.insert(this_tid());
  };

  LoopbackSink sink;
  if (!open_loopback_sink(sink, exclude_me)) return 2;

  StreamHandle h;
  StreamDataPathSettings settings;
  settings.data_address = "127.0.0.1";
  settings.data_port = sink.port;
  settings.lane_mode = lane;
  configure_stream_data_path(h, settings);
  if (!h.sender_enabled || !h.alac_encoder->available) return 3;
  set_packet_refill_source_kind(h, 3);
  // Send times of every datagram against the sender's own deadline.
  std::mutex sends_mutex;
  std::vector<std::pair<int64_t, int64_t>> sends;  // (target, sent)
  h.sender_clock = SenderClock{steady_clock_ns, [&](int64_t target) {
                                 wait_until_steady_ns(target);
                                 const int64_t sent = now_ns();
                                 std::lock_guard<std::mutex> lock(sends_mutex);
                                 sends.emplace_back(target, sent);
                               }};

  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  std::vector<int64_t> submitted;  // submit time of block k (frames k*352 ..)
  submitted.reserve(static_cast<size_t>(seconds + 2) * 126);
  StopFlag stop;
  std::atomic<pid_t> pump_tid{0};
  std::atomic<pid_t> reference_tid{0};
  const std::string load_start = load_average();
  const uint64_t rss_start = rss_kib();
  const int64_t start = now_ns();
  // A live source: one 352-frame block at its capture time, like a loopback capture.
  std::thread source([&] {
    exclude_me();
    const ThreadFaultStack fault_stack;
    for (uint64_t k = 0; !stop.load(); ++k) {
      const int64_t due = start + static_cast<int64_t>(k * kBlockFrames * 1000000000ull / 44100);
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, due - now_ns())));
      submitted.push_back(now_ns());
      submit_pcm_to_reservoir(reservoir, tone(k * kBlockFrames, kBlockFrames));
    }
  });
  // The reference: what one wake per block costs on this machine right now.
  std::thread reference([&] {
    exclude_me();
    reference_tid = this_tid();
    for (uint64_t k = 1; !stop.load(); ++k) {
      const int64_t due = start + static_cast<int64_t>(k * kBlockFrames * 1000000000ull / 44100);
      const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
  });
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    pump_tid = this_tid();
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::map<pid_t, ThreadUse> use_end = [&] {
    std::lock_guard<std::mutex> lock(excluded_mutex);
    return engine_use(excluded);
  }();
  const ThreadUse reference_use = thread_use(reference_tid.load());
  const int64_t end = now_ns();
  const uint64_t rss_end = rss_kib();
  const std::string load_end = load_average();
  const StreamHandleSnapshot snap = snapshot_stream_handle(h);
  stop.store(true);
  source.join();
  reference.join();
  pump.join();
  (void)close_stream_handle(h);
  close_loopback_sink(sink);

  const std::vector<ThreadRow> rows = engine_rows(use_end, pump_tid.load());
  const double wall_s = static_cast<double>(end - start) / 1e9;
  double cpu_ms = 0;
  uint64_t switches = 0;
  for (const ThreadRow& row : rows) {
    cpu_ms += row.use.cpu_ms;
    switches += row.use.voluntary + row.use.involuntary;
  }
  std::vector<double> latency_ms, lateness_us;
  {
    std::lock_guard<std::mutex> lock(sends_mutex);
    for (size_t k = 0; k < sends.size() && k < submitted.size(); ++k) {
      if (sends[k].second > end) break;
      latency_ms.push_back(static_cast<double>(sends[k].second - submitted[k]) / 1e6);
      lateness_us.push_back(std::max<double>(0.0, static_cast<double>(sends[k].second - sends[k].first) / 1e3));
    }
  }
  std::printf(
      "lane=%d seconds=%.1f packets=%llu received=%llu engine_cpu_pct=%.2f wakeups_per_s=%.0f rss_kib_start=%llu "
      "rss_kib_end=%llu source_to_wire_ms median=%.2f p99=%.2f send_lateness_us p99=%.1f max=%.1f "
      "cache_frames=%llu target_frames=%llu seq_gaps=%llu load=%s..%s\n",
      lane, wall_s, static_cast<unsigned long long>(snap.rtp_packets), static_cast<unsigned long long>(sink.received.load()),
      cpu_ms / (wall_s * 10.0), static_cast<double>(switches) / wall_s, static_cast<unsigned long long>(rss_start),
      static_cast<unsigned long long>(rss_end), percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
      percentile(lateness_us, 0.99), lateness_us.empty() ? 0.0 : *std::max_element(lateness_us.begin(), lateness_us.end()),
      static_cast<unsigned long long>(snap.ddr_cache_frames), static_cast<unsigned long long>(snap.ddr_target_frames),
      static_cast<unsigned long long>(snap.rtp_seq_gaps), load_start.c_str(), load_end.c_str());
  const auto print_row = [wall_s](const std::string& role, pid_t tid, const ThreadUse& use) {
    std::printf("  thread=%s tid=%d cpu_pct=%.3f voluntary_per_s=%.0f involuntary_per_s=%.0f\n", role.c_str(),
                static_cast<int>(tid), use.cpu_ms / (wall_s * 10.0), static_cast<double>(use.voluntary) / wall_s,
                static_cast<double>(use.involuntary) / wall_s);
  };
  for (const ThreadRow& row : rows) print_row(row.role, row.tid, row.use);
  print_row("reference_sleeper", reference_tid.load(), reference_use);
  const double reference_wakeups = static_cast<double>(reference_use.voluntary + reference_use.involuntary);
  std::printf("  engine_vs_reference cpu_ratio=%.2f wakeups_ratio=%.2f\n",
              reference_use.cpu_ms > 0 ? cpu_ms / reference_use.cpu_ms : 0.0,
              reference_wakeups > 0 ? static_cast<double>(switches) / reference_wakeups : 0.0);
  return 0;
}
