// Resident memory of the process while the bounded block pump plays a long
// file into a real reservoir drained as fast as the pump feeds it: the peak
// for a short and a long file, and the level at each quarter of the long one,
// so a growth with file length would show. Makes its own files.
// Usage: tool_file_pump_memory [long_minutes] [extension]   (defaults 60 and mp3)
#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "sources/file_queue_pump.h"
#include "support/reservoir_drain.h"
#include "support/test_support.h"
#include "process_status.h"

namespace {

struct PumpFigures {
  double audio_minutes = 0, wall_s = 0;
  long peak_rss_kb = 0;
  long quarter_rss_kb[4] = {0, 0, 0, 0};
};

PumpFigures pump_file(const std::string& path, uint64_t total_frames) {
  PumpFigures figures;
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  PlaybackControl control(1.0f, 1760, 88352);
  std::atomic<bool> stop{false};
  FileResumePosition position;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const ThreadFaultStack fault_stack;
    while (!done) {
      const long rss = status_kb("VmRSS");
      figures.peak_rss_kb = std::max(figures.peak_rss_kb, rss);
      const uint64_t quarter = total_frames == 0 ? 0 : std::min<uint64_t>(3, position.frame.load() * 4 / total_frames);
      figures.quarter_rss_kb[quarter] = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  {
    ReservoirDrain drain(reservoir, 1u << 20, std::chrono::microseconds(200), UINT64_MAX, false);
    run_bounded_file_queue_pump(path, reservoir, control, 1760, 88352, stop, 0, &position, false);
  }
  figures.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  done = true;
  sampler.join();
  figures.audio_minutes = static_cast<double>(position.frame.load()) / 44100.0 / 60.0;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const double long_minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string extension = argc > 2 ? argv[2] : "mp3";
  const duv_test::ScopedTempCwd dir;
  std::printf("baseline VmRSS %ld kB\n", status_kb("VmRSS"));
  for (const double minutes : {1.0, long_minutes}) {
    const std::string path = "tone_" + std::to_string(static_cast<int>(minutes)) + "min." + extension;
    if (!audio_fixture::make_tone_file(path, minutes * 60.0, 44100, 2, {})) {
      std::printf("%s could not be made\n", path.c_str());
      return 1;
    }
    const PumpFigures f = pump_file(path, static_cast<uint64_t>(minutes * 60.0 * 44100.0));
    std::printf("%-18s audio %.1f min in %.1f s: peak VmRSS %ld kB; by quarter %ld %ld %ld %ld kB\n", path.c_str(),
                f.audio_minutes, f.wall_s, f.peak_rss_kb, f.quarter_rss_kb[0], f.quarter_rss_kb[1],
                f.quarter_rss_kb[2], f.quarter_rss_kb[3]);
  }
  std::printf("process peak VmHWM %ld kB\n", status_kb("VmHWM"));
  return 0;
}
