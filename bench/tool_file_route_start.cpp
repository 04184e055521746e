// The audio-file source from its call to its first block in the reservoir,
// and the process's peak resident memory over that start and the next few
// seconds of play, for an hour-long file in a container of the user's choice:
// the route the source picks for the file decides both. The file is four
// seconds of AAC copied packet by packet for an hour (a few seconds to make).
// Each run is its own process, so the peak is that file's alone. LAYOUT
// "fragmented" writes an MP4 as fragments behind an empty movie box (its movie
// header says 0 s); "zero_sizes" writes a .wav of 16-bit PCM through a pipe
// and leaves its RIFF and data sizes 0, as a writer that cannot seek back does.
// Usage: tool_file_route_start EXTENSION [MINUTES] [LAYOUT]   (e.g. m4b, mka, m4a; default 60; plain)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "platform/process_signals.h"
#include "support/audio_file_fixture.h"
#include "sources/block_pump_choice.h"
#include "sources/paced_file_source.h"
#include "support/reservoir_drain.h"
#include "support/test_support.h"
#include "process_status.h"

namespace {

bool make_long_file(const std::string& seed, const std::string& path, double minutes, const std::string& layout) {
  if (!audio_fixture::make_tone_file(seed, 4.0, 44100, 2, {"-c:a", "aac", "-b:a", "32k"})) return false;
  std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y -stream_loop -1 -i " + seed + " -t " +
                        std::to_string(minutes * 60.0) + (path.ends_with(".wav") ? " -c:a pcm_s16le" : " -c copy");
  if (layout == "fragmented") command += " -movflags frag_keyframe+empty_moov";
  command += layout == "zero_sizes" ? " -f wav - > " + path : " " + path;
  if (duv_test::run_child({"sh", "-c", command}, std::chrono::seconds(600)).exit_code != 0) return false;
  return layout != "zero_sizes" || audio_fixture::zero_riff_sizes(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXTENSION [MINUTES]\n", argv[0]);
    return 2;
  }
  const std::string extension = argv[1];
  const double minutes = argc > 2 ? std::atof(argv[2]) : 60.0;
  const std::string layout = argc > 3 ? argv[3] : "plain";
  const duv_test::ScopedTempCwd dir;
  const std::string path = "book." + extension;
  if (!make_long_file("seed.m4a", path, minutes, layout)) {
    std::fprintf(stderr, "%s could not be made\n", path.c_str());
    return 1;
  }
  const long baseline_kb = status_kb("VmRSS");
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  PlaybackControl control(1.0f, 1760, 88352);
  std::atomic<bool> stop{false};
  FileResumePosition position;
  long peak_kb = 0;
  double first_block_ms = -1.0;
  const auto begin = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    const ThreadFaultStack fault_stack;
    while (!stop.load()) {
      peak_kb = std::max(peak_kb, status_kb("VmRSS"));
      const auto now = std::chrono::steady_clock::now();
      if (first_block_ms < 0 && reservoir.ingress_frames.load() > 0) {
        first_block_ms = std::chrono::duration<double, std::milli>(now - begin).count();
      }
      // Five seconds of play after the first block, or a minute without one.
      const double elapsed_ms = std::chrono::duration<double, std::milli>(now - begin).count();
      if ((first_block_ms >= 0 && elapsed_ms > first_block_ms + 5000.0) || elapsed_ms > 60000.0) stop.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  {
    ReservoirDrain drain(reservoir, 352, std::chrono::microseconds(7982), UINT64_MAX, false);
    run_paced_file_source(path, use_media_foundation_block_pump(path), reservoir, control, 1760, 88352, stop, 0,
                          &position, false, nullptr);
  }
  stop.store(true);
  watcher.join();
  std::printf("%s (%.0f min, %s): first block in the reservoir after %.1f ms; peak VmRSS %ld kB (%ld kB above the "
              "start)\n",
              path.c_str(), minutes, layout.c_str(), first_block_ms, peak_kb, peak_kb - baseline_kb);
  return first_block_ms < 0 ? 1 : 0;
}
