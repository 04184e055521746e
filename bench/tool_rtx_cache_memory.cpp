// Resident memory of the retransmit cache over a Play and after its Stop, at
// full speed: the real RTP sender sends a stream of music-sized packets to a
// loopback receiver on a stepped clock (no packet waits for its time), the
// real control listener serves a request for every second datagram, as a
// receiver that lost it would send, and every RESET_MINUTES of audio the
// session is rebuilt: the stream handle closes, the cache is emptied as a
// new session's start empties it, and a new handle with new threads goes on.
// At the end the Play ends as the worker ends it (the cache's storage given
// back), and the Stop window is sampled.
//
//   tool_rtx_cache_memory MINUTES [RESET_MINUTES]   (no RESET_MINUTES: no rebuild)
//
// Prints the resident memory of the idle window before Play, one trace line
// per minute of audio (resident memory, what malloc has taken from the system,
// the cache's storage and depth, the retransmissions served), the window
// after the Stop, and a summary: idle before, peak, after Stop. One run per
// process, so that every run starts from the same memory.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sink.h"
#include "pipeline/stream_enqueue.h"
#include "pipeline/stream_handle.h"
#include "resident_memory.h"
#include "rtp/control_rtx_listener.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/rtx_request.h"
#include "rtp/udp_datagram.h"

namespace {

constexpr uint64_t kPacketsPerSecond = 44100 / 352;  // 125 packets of 352 frames
constexpr uint64_t kPacketsPerMinute = 60 * 44100 / 352;

double malloc_taken_mib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.arena + m.hblkhd) / (1024.0 * 1024.0);
}

// The real listener on its own control socket, serving the loopback receiver.
struct Listener {
  std::mutex state_mutex;
  bool proven = false;
  std::string proof_text;
  ResponderListenerStats stats;
  std::atomic<uint8_t> running{1};
  int socket = kInvalidSocket;
  uint16_t port = 0;
  std::thread thread;
};

bool start_listener(Listener& l, uint16_t receiver_port) {
  if (!open_control_udp_socket(l.socket, l.port, 0)) return false;
  ControlRtxListenerArgs args{ServiceBoard{&l.state_mutex, &l.proven, &l.proof_text, &l.stats, &l.running},
                              "127.0.0.1", receiver_port, l.socket, l.port, 0, false};
  l.thread = std::thread(run_control_rtx_listener, std::move(args));
  return true;
}

void stop_listener(Listener& l) {
  l.running = 0;
  if (l.thread.joinable()) l.thread.join();
  close_socket(l.socket);
}

// The sender's clock, stepped: a wait moves it to its target at once.
struct SteppedClock {
  std::atomic<int64_t> now_ns{1'000'000'000};
  SenderClock sender_clock() {
    return SenderClock{[this] { return now_ns.load(); },
                       [this](int64_t target) {
                         int64_t now = now_ns.load();
                         while (target > now && !now_ns.compare_exchange_weak(now, target)) {
                         }
                       }};
  }
};

struct Run {
  LoopbackSink sink;
  Listener listener;
  SteppedClock clock;
  uint64_t packets = 0;           // audio packets sent in the Play
  uint64_t requests_sent = 0;     // in the current session
  uint64_t requests_unserved = 0; // over the Play: requests the listener had not counted in time
  double peak_rss = 0;
};

void wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// One second of audio: queued, sent, then every second datagram asked again.
void play_one_second(Run& run, StreamHandle& h) {
  uint64_t sent_before = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    sent_before = h.packets_sent;
    for (uint64_t i = 0; i < kPacketsPerSecond; ++i) {
      // ALAC packets of music vary in size; these span what a loud stream sends.
      const size_t size = 1100 + (run.packets + i) * 37 % 300;
      enqueue_alac_packet_for_rtp(h, std::vector<uint8_t>(size, static_cast<uint8_t>(i)), 352, EncodedAlacPacket{});
    }
  }
  wait_until([&] {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.packets_sent >= sent_before + kPacketsPerSecond && !h.send_in_flight;
  });
  uint16_t last = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    last = h.last_sent_sequence;
  }
  for (uint64_t i = 1; i < kPacketsPerSecond; i += 2) {
    const std::vector<uint8_t> request = build_pt85_stimulus_request(static_cast<uint16_t>(last - i), 1);
    (void)send_udp_datagram("127.0.0.1", run.listener.port, run.sink.socket, request);
    ++run.requests_sent;
  }
  wait_until([&] { return snapshot_rtx_cache_stats().pt85_requests >= run.requests_sent; });
  run.packets += kPacketsPerSecond;
}

void print_trace(const Run& run, const char* phase) {
  const RtxCacheStats rtx = snapshot_rtx_cache_stats();
  std::printf("%s audio=%.1fmin rss=%.1fMiB malloc_taken=%.1fMiB cache_storage=%.1fMiB rtx_depth=%llu "
              "pt86_sent_this_session=%llu\n",
              phase, static_cast<double>(run.packets) / kPacketsPerMinute, resident_memory_mib(), malloc_taken_mib(),
              static_cast<double>(get_rtx_cache_storage_bytes()) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(rtx.depth), static_cast<unsigned long long>(rtx.pt86_replies_sent));
  std::fflush(stdout);
}

// One session of the Play on threads of its own, as the worker runs one:
// a fresh handle and sender, the cache emptied as a session's start empties it.
void play_session(Run& run, uint64_t seconds) {
  std::thread session([&] {
    reset_rtx_cache();
    run.requests_sent = 0;
    StreamHandle h;
    h.sender_clock = run.clock.sender_clock();
    for (size_t i = 0; i < h.stream_key.size(); ++i) h.stream_key[i] = static_cast<uint8_t>(i);
    h.data_destination = "127.0.0.1";
    h.data_port = run.sink.port;
    if (!open_udp_socket(h.data_socket, h.local_data_port, UdpSocketRole::RtpData, 0)) std::exit(2);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.sender_enabled = true;
    }
    for (uint64_t s = 0; s < seconds; ++s) {
      play_one_second(run, h);
      run.peak_rss = std::max(run.peak_rss, resident_memory_mib());
      if (run.packets % kPacketsPerMinute < kPacketsPerSecond) print_trace(run, "play");
    }
    const uint64_t served = snapshot_rtx_cache_stats().pt85_requests;
    if (served < run.requests_sent) run.requests_unserved += run.requests_sent - served;
    (void)close_stream_handle(h);
  });
  session.join();
}

// Resident memory sampled five times over a second; the highest.
double sample_window(const Run& run, const char* phase) {
  double highest = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    highest = std::max(highest, resident_memory_mib());
  }
  print_trace(run, phase);
  return highest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MINUTES [RESET_MINUTES]\n", argv[0]);
    return 2;
  }
  const double minutes = std::atof(argv[1]);
  const double reset_minutes = argc > 2 ? std::atof(argv[2]) : minutes;
  if (minutes <= 0 || reset_minutes <= 0) {
    std::fprintf(stderr, "MINUTES and RESET_MINUTES must be positive\n");
    return 2;
  }
  Run run;
  if (!open_loopback_sink(run.sink) || !start_listener(run.listener, run.sink.port)) return 1;
  set_rtx_cache_capacity(65536);
  std::printf("rtx cache memory: %.1f min of audio, a rebuild every %.1f min, every second datagram asked again\n",
              minutes, reset_minutes);
  const double idle = sample_window(run, "idle");
  const auto total_seconds = static_cast<uint64_t>(minutes * 60.0);
  const auto session_seconds = std::max<uint64_t>(1, static_cast<uint64_t>(reset_minutes * 60.0));
  for (uint64_t played = 0; played < total_seconds; played += session_seconds) {
    play_session(run, std::min(session_seconds, total_seconds - played));
  }
  release_rtx_cache_storage();  // the end of the Play, as the worker ends it
  const double stopped = sample_window(run, "stop");
  stop_listener(run.listener);
  close_loopback_sink(run.sink);
  std::printf("summary: rss_idle_before=%.1fMiB rss_peak=%.1fMiB rss_after_stop=%.1fMiB above_idle_after_stop=%.1fMiB "
              "packets=%llu requests_unserved=%llu\n",
              idle, run.peak_rss, stopped, stopped - idle, static_cast<unsigned long long>(run.packets),
              static_cast<unsigned long long>(run.requests_unserved));
  return 0;
}
