// Runs the real RTP sender to a loopback receiver (audio and periodic time-sync
// packets) and reports how closely the sends follow the ideal packet schedule:
// lateness percentiles, long-run rate error and the sender thread's CPU time,
// once idle and once with every core busy. It also reports what the sender
// costs the threads that share its handle: how long a producer waits for the
// handle's mutex, and how many heap allocations the sender thread makes per
// packet. Usage: tool_rtp_pacing [seconds]   (default 30)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "loopback_sink.h"
#include "pipeline/stream_enqueue.h"
#include "pipeline/stream_handle.h"
#include "core/mmcss_scope.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"

// Heap allocations made by threads that asked to be counted (the sender).
namespace {
thread_local bool t_count_allocations = false;
std::atomic<uint64_t> g_sender_allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (t_count_allocations) g_sender_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Sample {
  int64_t target_ns;
  int64_t sent_ns;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Sample> samples;
};

struct Figures {
  double median_us = 0, p99_us = 0, p999_us = 0, max_us = 0, rate_ppm = 0, cpu_ms = 0, wall_s = 0;
  double own_p99_us = 0, own_max_us = 0;  // against the sender's own (possibly reset) deadlines
  double lock_wait_p99_us = 0, lock_wait_p999_us = 0, lock_wait_max_us = 0;  // a producer's wait for the mutex
  double allocations_per_packet = 0;
  uint64_t sync_packets = 0;
  size_t packets = 0, received = 0;
  uint64_t late_events = 0, resets = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

double thread_cpu_ms(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Figures summarize(const std::vector<Sample>& samples) {
  Figures f;
  f.packets = samples.size();
  if (samples.size() < 2) return f;
  // The ideal schedule: one exact packet duration apart from the first send.
  const double period = 352e9 / 44100.0;
  std::vector<double> late;
  for (size_t i = 0; i < samples.size(); ++i) {
    double ideal = static_cast<double>(samples[0].sent_ns) + static_cast<double>(i) * period;
    late.push_back(std::max(0.0, (static_cast<double>(samples[i].sent_ns) - ideal) / 1e3));
  }
  std::vector<double> own;
  for (const Sample& s : samples) own.push_back(std::max(0.0, static_cast<double>(s.sent_ns - s.target_ns) / 1e3));
  f.own_p99_us = percentile(own, 0.99);
  f.own_max_us = *std::max_element(own.begin(), own.end());
  f.median_us = percentile(late, 0.5);
  f.p99_us = percentile(late, 0.99);
  f.p999_us = percentile(late, 0.999);
  f.max_us = *std::max_element(late.begin(), late.end());
  double span = static_cast<double>(samples.back().sent_ns - samples.front().sent_ns);
  f.rate_ppm = (span / (static_cast<double>(samples.size() - 1) * period) - 1.0) * 1e6;
  f.wall_s = span / 1e9;
  return f;
}

Figures run_once(int seconds) {
  LoopbackSink sink;
  if (!open_loopback_sink(sink)) std::exit(2);

  int control = kInvalidSocket;
  uint16_t control_port = 0;
  if (!open_control_udp_socket(control, control_port, 0)) std::exit(2);

  // A stream that has run for minutes holds a packet like these for every
  // sequence number in the retransmit cache; start from there, so that the
  // steady state is measured.
  reset_rtx_cache();
  RtpEncryptedPayload held_payload;
  held_payload.ciphertext.assign(600, 0);
  for (uint32_t sequence = 0; sequence < 65536; ++sequence) {
    RtpHeaderFields header;
    header.sequence = static_cast<uint16_t>(sequence);
    record_rtx_packet(build_rtp_wire_packet(sequence + 1, header, 600, held_payload));
  }

  Recorder recorder;
  StreamHandle h;
  g_sender_allocations = 0;
  h.sender_clock = SenderClock{steady_clock_ns, [&](int64_t target) {
                                 t_count_allocations = true;
                                 wait_until_steady_ns(target);
                                 int64_t sent = steady_clock_ns();
                                 std::lock_guard<std::mutex> lock(recorder.mutex);
                                 recorder.samples.push_back({target, sent});
                               }};
  for (size_t i = 0; i < h.stream_key.size(); ++i) h.stream_key[i] = static_cast<uint8_t>(i);
  h.data_destination = "127.0.0.1";
  h.data_port = sink.port;
  if (!open_udp_socket(h.data_socket, h.local_data_port, UdpSocketRole::RtpData, 0)) std::exit(2);
  h.control_destination = "127.0.0.1";
  h.control_port = sink.port;
  h.control_socket = control;
  h.local_control_port = control_port;
  h.periodic_pt84_armed = true;
  // The whole run is queued for a started but paused sender, so that only the
  // pacing is measured, not how fast this program can produce packets.
  const uint64_t packets = static_cast<uint64_t>(seconds) * 44100 / 352;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_paused = true;
    h.sender_enabled = true;
    for (uint64_t i = 0; i < packets; ++i) {
      EncodedAlacPacket encoded;
      enqueue_alac_packet_for_rtp(h, std::vector<uint8_t>(600, static_cast<uint8_t>(i)), 352, encoded);
    }
    h.sender_paused = false;
  }
  h.packet_cv.notify_all();
  // A producer's view: every 2 ms take the handle's mutex, as the audio worker
  // does to queue a packet, and time the wait, until the queue has drained.
  std::vector<double> waits;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int64_t asked = steady_clock_ns();
    std::lock_guard<std::mutex> lock(h.mutex);
    waits.push_back(static_cast<double>(steady_clock_ns() - asked) / 1e3);
    if (h.packet_queue.empty()) break;
  }
  double cpu_ms = thread_cpu_ms(h.sender_thread);
  uint64_t allocations = g_sender_allocations.load();
  (void)close_stream_handle(h);
  close_loopback_sink(sink);
  close_socket(control);

  Figures f = summarize(recorder.samples);
  f.lock_wait_p99_us = percentile(waits, 0.99);
  f.lock_wait_p999_us = percentile(waits, 0.999);
  f.lock_wait_max_us = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  f.allocations_per_packet = f.packets ? static_cast<double>(allocations) / static_cast<double>(f.packets) : 0;
  f.sync_packets = h.time_sync_packets_sent;
  f.cpu_ms = cpu_ms;
  f.received = static_cast<size_t>(sink.received.load());
  f.late_events = h.rtp_pacing_late_events;
  f.resets = h.rtp_pacing_reset_events;
  return f;
}

void print(const char* mode, const Figures& f) {
  std::printf(
      "%-6s packets=%zu received=%zu lateness_us median=%.1f p99=%.1f p99.9=%.1f max=%.1f rate_error_ppm=%.3f "
      "own_deadline_p99=%.1f own_deadline_max=%.1f sender_cpu_ms=%.0f sender_cpu_pct=%.2f late_events=%llu resets=%llu "
      "sync_packets=%llu producer_lock_wait_us p99=%.1f p99.9=%.1f max=%.1f sender_allocations_per_packet=%.3f\n",
      mode, f.packets, f.received, f.median_us, f.p99_us, f.p999_us, f.max_us, f.rate_ppm, f.own_p99_us,
      f.own_max_us, f.cpu_ms,
      f.wall_s > 0 ? f.cpu_ms / (f.wall_s * 10.0) : 0.0, static_cast<unsigned long long>(f.late_events),
      static_cast<unsigned long long>(f.resets), static_cast<unsigned long long>(f.sync_packets),
      f.lock_wait_p99_us, f.lock_wait_p999_us, f.lock_wait_max_us, f.allocations_per_packet);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  {
    std::thread probe([] {
      MmcssScope scope("Pro Audio", 1, 2);
      std::printf("sender scheduling: realtime_class=%d thread_priority_ok=%d\n", scope.handle.joined ? 1 : 0,
                  scope.thread_priority_ok ? 1 : 0);
    });
    probe.join();
  }
  print("idle", run_once(seconds));

  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  Figures loaded = run_once(seconds);
  busy = false;
  for (std::thread& t : load) t.join();
  print("loaded", loaded);
  return 0;
}
