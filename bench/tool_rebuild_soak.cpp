// Resident memory of a long session over a flaky network: the playback worker
// runs as after Play with a typed address against the Python receiver
// emulator, which drops the control connection every RESET_MINUTES (counted in
// audio datagrams, so each rebuilt session is dropped as long after its start)
// and asks the sender again for every second audio datagram, as a receiver
// that lost it would. The worker rebuilds the session at every drop.
//
//   tool_rebuild_soak MINUTES RESET_MINUTES [SAMPLE_SECONDS] [tone|file]
//
// Prints one trace line every SAMPLE_SECONDS (30 by default): the time, the
// sessions the emulator saw, this process's resident memory, what malloc has
// taken from the system (its arenas, and the part of them free) and the
// retransmit cache's depth and the retransmissions served in the current
// session. The summary compares the memory at the baseline (ten minutes in,
// or a third of a shorter run) with the rest of the run. The source is a
// looping noise file by default (packets of realistic size), or the tone.
// One run per process, so that every run starts from the same memory.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/receiver_emulator_process.h"
#include "playback/app_state.h"
#include "played_worker.h"
#include "resident_memory.h"
#include "rtp/rtx_cache_global.h"
#include "support/test_support.h"

namespace {

struct Sample {
  double minutes = 0;
  double rss_mib = 0;
  double arena_mib = 0;  // taken from the system by malloc (heaps and large blocks)
  double free_mib = 0;   // of that, free inside the arenas
  size_t sessions = 0;
  uint64_t rtx_depth = 0, pt86_sent = 0;
};

Sample take_sample(double minutes, const ReceiverEmulator& emulator) {
  Sample s;
  s.minutes = minutes;
  s.rss_mib = resident_memory_mib();
  const struct mallinfo2 m = mallinfo2();
  s.arena_mib = static_cast<double>(m.arena + m.hblkhd) / (1024.0 * 1024.0);
  s.free_mib = static_cast<double>(m.fordblks) / (1024.0 * 1024.0);
  s.sessions = emulator.events({"\"event\": \"setup2\""}).size();
  const RtxCacheStats rtx = snapshot_rtx_cache_stats();
  s.rtx_depth = rtx.depth;
  s.pt86_sent = rtx.pt86_replies_sent;
  return s;
}

void print_sample(const Sample& s) {
  std::printf("t=%.1fmin sessions=%zu rss=%.1fMiB malloc_taken=%.1fMiB malloc_free=%.1fMiB rtx_depth=%llu "
              "pt86_sent_this_session=%llu\n",
              s.minutes, s.sessions, s.rss_mib, s.arena_mib, s.free_mib, static_cast<unsigned long long>(s.rtx_depth),
              static_cast<unsigned long long>(s.pt86_sent));
  std::fflush(stdout);
}

// A long, busy noise file (so ALAC packets have the size of music), played in a loop.
std::string make_noise_file(const std::filesystem::path& dir) {
  const std::string path = (dir / "soak_noise.wav").string();
  const duv_test::ChildResult r = duv_test::run_child(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "aevalsrc=0.2*sin(2*PI*(220*t+3*t*t))+0.3*(random(0)-0.5)|0.2*sin(2*PI*(330*t+2*t*t))+0.3*(random(1)-0.5)"
       ":s=44100:d=60",
       "-c:a", "pcm_s16le", path},
      std::chrono::seconds(60));
  return r.exit_code == 0 ? path : std::string();
}

void write_play_settings(SourceKind source, const std::string& file) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  g_state.source_kind = source;
  g_state.latency_profile = LatencyProfileId::MusicStreaming2000ms;
  g_state.audio_file_path = file;
  g_state.loop_audio_file.store(!file.empty());
  g_state.discovered_receivers.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MINUTES RESET_MINUTES [SAMPLE_SECONDS] [tone|file]\n", argv[0]);
    return 2;
  }
  const double minutes = std::atof(argv[1]);
  const double reset_minutes = std::atof(argv[2]);
  const double sample_seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 30.0;
  const bool tone = argc > 4 && std::string(argv[4]) == "tone";
  if (minutes <= 0 || reset_minutes <= 0) {
    std::fprintf(stderr, "MINUTES and RESET_MINUTES must be positive\n");
    return 2;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("duv_rebuild_soak_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file;
  if (!tone && (file = make_noise_file(dir)).empty()) {
    std::fprintf(stderr, "ffmpeg could not write the test file\n");
    return 1;
  }
  const auto datagrams_per_reset = static_cast<long long>(reset_minutes * 60.0 * 44100.0 / 352.0);
  ReceiverEmulator emulator(
      {"--drop-after-rtp", std::to_string(datagrams_per_reset), "--ask-every", "2", "--tally-audio"});
  if (emulator.port() == 0) {
    std::fprintf(stderr, "the receiver emulator did not start\n");
    return 1;
  }
  write_play_settings(tone ? SourceKind::TestTone : SourceKind::AudioFile, file);
  std::printf("soak: %.1f min, a drop every %.1f min (%lld datagrams), every second datagram asked again, %s\n",
              minutes, reset_minutes, datagrams_per_reset, tone ? "tone" : "looping noise file");
  PlayedWorker worker("127.0.0.1:" + std::to_string(emulator.port()), 1900);
  const double baseline_minutes = std::min(10.0, minutes / 3.0);
  Sample baseline, highest, last;
  bool ended_early = false;
  for (double at = sample_seconds; at <= minutes * 60.0 + 0.5; at += sample_seconds) {
    ended_early = worker.sleep_until(at);
    if (ended_early) break;
    last = take_sample(at / 60.0, emulator);
    print_sample(last);
    if (last.minutes <= baseline_minutes + 1e-9) baseline = last;
    if (last.minutes > baseline_minutes + 1e-9 && last.rss_mib > highest.rss_mib) highest = last;
  }
  worker.stop_and_join();
  if (ended_early) std::printf("the worker ended by itself before the run's end\n");
  std::printf("summary: baseline_at=%.1fmin rss_baseline=%.1fMiB highest_after=%.1fMiB (at %.1fmin) rss_end=%.1fMiB "
              "growth_after_baseline=%.1fMiB sessions=%zu\n",
              baseline.minutes, baseline.rss_mib, highest.rss_mib, highest.minutes, last.rss_mib,
              highest.rss_mib - baseline.rss_mib, last.sessions);
  std::filesystem::remove_all(dir);
  return ended_early ? 1 : 0;
}
