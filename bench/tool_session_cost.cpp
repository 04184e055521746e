// What one whole playback session costs this process, against the Python
// receiver emulator on loopback: the worker runs as after Play with a typed
// address (no scan) for a given time and is then stopped by the user's stop.
// Prints one line per run: CPU of this process as a share of one core (over
// the whole run and over the steady stretch from 10 s to the end), resident
// memory at 10 s and at the end, wake-ups per second (voluntary and
// involuntary context switches of every thread, from /proc/self/task), and the
// time from Play to the first RTP packet at the emulator. Beside the memory:
// the retransmit cache's depth at both points and the mean datagram size,
// since the cache is expected to grow until it is full. A second line gives
// each thread's share of one core and wake-ups per second over the steady
// stretch, in the order the threads started (those still alive at the end).
//
//   tool_session_cost tone|file|flac|capture SECONDS [PROFILE]
// file plays a WAV (decoded whole, then paced), flac a FLAC file of the same
// audio (the block pump: a decoder thread and a bounded queue).
// capture: loopback capture of a private PulseAudio daemon's only output (a
// 44.1 kHz null sink) while pacat plays a 1 kHz tone into it; the daemon and
// pacat are other processes and not counted.
// PROFILE is the latency profile's number: 2 (music streaming, the default
// of Play) or 1 (monitoring).
// One session per process, so that every run starts from the same memory;
// interleave runs of both kinds from the shell and take the medians.
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/receiver_emulator_process.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "played_worker.h"
#include "rtp/rtx_cache_global.h"
#include "session/session_serializer.h"
#include "support/pulse_test_daemon.h"
#include "support/test_support.h"

namespace {

struct RunFigures {
  double cpu_percent = 0, steady_cpu_percent = 0, rss_10s_kib = 0, rss_end_kib = 0, wakeups_per_s = 0,
         first_packet_ms = -1;
  uint64_t rtx_depth_10s = 0, rtx_depth_end = 0;
  size_t packets = 0;
  double mean_datagram_bytes = 0;
  // Per thread alive at the end, in start order: share of one core and wake-ups per second.
  std::vector<std::pair<double, double>> steady_threads;
};

double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A "Key:   value kB" figure of a /proc status file.
double status_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Context switches of every live thread of this process.
double context_switches() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string status = (task.path() / "status").string();
    total += status_value(status, "voluntary_ctxt_switches") + status_value(status, "nonvoluntary_ctxt_switches");
  }
  return total;
}

// CPU time in ms and context switches of one thread, from /proc/self/task/<tid>.
struct ThreadCost {
  double cpu_ms = 0, switches = 0;
};

// Every live thread of this process by thread id: threads are unnamed, and the
// ids rise in the order the session starts them.
std::map<long, ThreadCost> thread_costs() {
  std::map<long, ThreadCost> by_tid;
  const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    const std::string status = (task.path() / "status").string();
    by_tid[std::atol(task.path().filename().c_str())] = {
        ticks * ms_per_tick,
        status_value(status, "voluntary_ctxt_switches") + status_value(status, "nonvoluntary_ctxt_switches")};
  }
  return by_tid;
}

void write_play_settings(SourceKind source, const std::string& file, LatencyProfileId profile) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  g_state.source_kind = source;
  g_state.latency_profile = profile;
  g_state.audio_file_path = file;
  g_state.loop_audio_file.store(false);
  g_state.discovered_receivers.clear();
}

int64_t json_number(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const size_t at = line.find(marker);
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + marker.size());
}

RunFigures run_session(SourceKind source, const std::string& file, LatencyProfileId profile, double seconds,
                       uint64_t session_id) {
  ReceiverEmulator emulator;
  RunFigures f;
  if (emulator.port() == 0) return f;
  write_play_settings(source, file, profile);
  const double cpu_start = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  const double wall_start = clock_ms(CLOCK_MONOTONIC);
  const int64_t play_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  PlayedWorker worker("127.0.0.1:" + std::to_string(emulator.port()), session_id);
  (void)worker.sleep_until(10);
  f.rss_10s_kib = status_value("/proc/self/status", "VmRSS");
  f.rtx_depth_10s = snapshot_rtx_cache_stats().depth;
  const double cpu_10s = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  const double switches_10s = context_switches();
  const std::map<long, ThreadCost> threads_10s = thread_costs();
  const double wall_10s = clock_ms(CLOCK_MONOTONIC);
  (void)worker.sleep_until(seconds);
  f.rss_end_kib = status_value("/proc/self/status", "VmRSS");
  f.rtx_depth_end = snapshot_rtx_cache_stats().depth;
  const double cpu_end = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  const double switches_end = context_switches();
  const std::map<long, ThreadCost> threads_end = thread_costs();
  const double wall_end = clock_ms(CLOCK_MONOTONIC);
  worker.stop_and_join();

  f.cpu_percent = 100.0 * (cpu_end - cpu_start) / (wall_end - wall_start);
  f.steady_cpu_percent = 100.0 * (cpu_end - cpu_10s) / (wall_end - wall_10s);
  for (const auto& [tid, end] : threads_end) {
    const auto found = threads_10s.find(tid);
    const ThreadCost start = found == threads_10s.end() ? ThreadCost{} : found->second;
    f.steady_threads.emplace_back(100.0 * (end.cpu_ms - start.cpu_ms) / (wall_end - wall_10s),
                                  (end.switches - start.switches) / ((wall_end - wall_10s) / 1000.0));
  }
  f.wakeups_per_s = (switches_end - switches_10s) / ((wall_end - wall_10s) / 1000.0);
  const auto rtp = emulator.events({"\"event\": \"rtp\""});
  f.packets = rtp.size();
  if (!rtp.empty()) f.first_packet_ms = static_cast<double>(json_number(rtp.front(), "arrival_ns") - play_ns) / 1e6;
  double bytes = 0;
  for (const std::string& line : rtp) bytes += static_cast<double>(json_number(line, "len"));
  if (!rtp.empty()) f.mean_datagram_bytes = bytes / static_cast<double>(rtp.size());
  return f;
}

void print_run(const char* kind, const RunFigures& f) {
  std::printf("%s cpu=%.2f%% steady_cpu=%.2f%% rss_10s=%.0fKiB rss_end=%.0fKiB rtx_depth_10s=%llu "
              "rtx_depth_end=%llu mean_datagram=%.0fB wakeups=%.0f/s first_packet=%.1fms packets=%zu\n",
              kind, f.cpu_percent, f.steady_cpu_percent, f.rss_10s_kib, f.rss_end_kib,
              static_cast<unsigned long long>(f.rtx_depth_10s), static_cast<unsigned long long>(f.rtx_depth_end),
              f.mean_datagram_bytes, f.wakeups_per_s, f.first_packet_ms, f.packets);
  std::printf("%s steady threads (cpu/wakeups):", kind);
  for (const auto& [percent, wakeups] : f.steady_threads) std::printf(" %.2f%%/%.0f", percent, wakeups);
  std::printf("\n");
}

// A music-like test file a little longer than the run: two tones in stereo,
// 44.1 kHz 16-bit, written by FFmpeg as WAV or FLAC.
std::string make_test_file(const std::filesystem::path& dir, double seconds, bool flac) {
  const std::string path = (dir / (flac ? "session_cost.flac" : "session_cost.wav")).string();
  const duv_test::ChildResult r = duv_test::run_child(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds + 15), "-f", "lavfi", "-i",
       "sine=frequency=660:sample_rate=44100:duration=" + std::to_string(seconds + 15), "-filter_complex",
       "[0:a][1:a]amerge=inputs=2", "-ar", "44100", "-sample_fmt", "s16", "-c:a", flac ? "flac" : "pcm_s16le", path},
      std::chrono::seconds(60));
  return r.exit_code == 0 ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (argc < 3 || (kind != "tone" && kind != "file" && kind != "flac" && kind != "capture")) {
    std::fprintf(stderr, "usage: %s tone|file|flac|capture SECONDS\n", argv[0]);
    return 2;
  }
  const double seconds = std::max(11.0, std::atof(argv[2]));
  const LatencyProfileId profile = argc > 3 && std::atoi(argv[3]) == 1 ? LatencyProfileId::Monitoring60ms
                                                                       : LatencyProfileId::MusicStreaming2000ms;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("duv_session_cost_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file;
  if ((kind == "file" || kind == "flac") && (file = make_test_file(dir, seconds, kind == "flac")).empty()) {
    std::fprintf(stderr, "ffmpeg could not write the test file\n");
    return 1;
  }
  std::unique_ptr<duv_test::PulseTestDaemon> daemon;
  std::unique_ptr<duv_test::BackgroundChild> player;
  if (kind == "capture") {
    daemon = std::make_unique<duv_test::PulseTestDaemon>(
        std::vector<duv_test::NullSinkSpec>{{"out44", "float32le", 44100, 2, ""}});
    if (!daemon->ready()) {
      std::fprintf(stderr, "the PulseAudio daemon did not start\n");
      return 1;
    }
    const auto raw = duv_test::write_sine_raw(daemon->dir(), 1000.0, 0.5, 44100, seconds + 15, "tone");
    player = daemon->play_raw("out44", raw, 44100);
  }
  const SourceKind source = kind == "tone"      ? SourceKind::TestTone
                            : kind == "capture" ? SourceKind::WasapiLoopback
                                                : SourceKind::AudioFile;
  print_run(kind.c_str(), run_session(source, file, profile, seconds, 1700));
  player.reset();
  daemon.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
