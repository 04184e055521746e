// A capture must not be heard by anyone else who uses the null sink it
// records: a loopback that feeds the speakers from the sink's monitor (a
// "virtual output"), or another recorder of the monitor. A tone plays into
// the sink while pacat records what those users get; the capture opens in
// the middle of it, and the recording keeps its tone without a break. The
// daemon, its loopback and pacat are the judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_harness.h"
#include "platform/process_signals.h"
#include "support/host_stall_witness.h"
#include "support/pulse_test_daemon.h"
#include "support/starvation_report.h"

namespace loopback_capture_shared_sink_test {

using duv_test::CapturedBlock;
using duv_test::CaptureHarness;
using duv_test::PulseTestDaemon;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;
constexpr double kToneAmplitude = 0.5;

// The left channel of a raw float32 stereo recording, from byte `from` on.
std::vector<float> recorded_left(const std::filesystem::path& path, uintmax_t from) {
  const std::string bytes = duv_test::read_file_text(path);
  const size_t first_frame = from / (2 * sizeof(float));
  const size_t frames = bytes.size() / (2 * sizeof(float));
  std::vector<float> left(frames > first_frame ? frames - first_frame : 0);
  for (size_t i = 0; i < left.size(); ++i) {
    std::memcpy(&left[i], bytes.data() + (first_frame + i) * 2 * sizeof(float), sizeof(float));
  }
  return left;
}

struct ToneBreaks {
  std::vector<size_t> jumps;  // samples off the tone's course: a gap's edges, a phase jump
  double longest_gap_ms = 0;  // the longest run far below the tone's level
};

// From the first sample that holds the tone on: a 1 kHz tone follows
// x[n+1] = 2 cos(w) x[n] - x[n-1] to float precision, so a sample more than a
// tenth of the tone's level off that course is a break; and a 1 kHz tone at
// 48 kHz never has two samples in a row that close to zero.
ToneBreaks tone_breaks(const std::vector<float>& samples) {
  const auto quiet = [](float x) { return std::fabs(x) < kToneAmplitude / 20; };
  const double twice_cos = 2.0 * std::cos(2.0 * M_PI * 1000.0 / kRate);
  size_t at = 0;
  while (at < samples.size() && quiet(samples[at])) ++at;
  ToneBreaks breaks;
  size_t run = 0;
  size_t longest = 0;
  for (size_t n = at; n < samples.size(); ++n) {
    run = quiet(samples[n]) ? run + 1 : 0;
    longest = std::max(longest, run);
    if (n >= at + 2 && std::fabs(samples[n] - twice_cos * samples[n - 1] + samples[n - 2]) > kToneAmplitude / 10) {
      breaks.jumps.push_back(n);
    }
  }
  breaks.longest_gap_ms = 1000.0 * static_cast<double>(longest) / kRate;
  return breaks;
}

// When each frame of the recording was made, on the steady clock: a null
// sink renders exactly its rate on the monotonic clock (after a frozen host
// it renders what it owes at once), so frame n of the file was made n / rate
// after frame 0. The recorder writes in lumps of up to two seconds; the lump
// seen soonest after it was made places frame 0 at the latest. The file's
// size is looked at every 2 ms while the clock lives.
class RecordingClock {
 public:
  explicit RecordingClock(std::filesystem::path path) : path_(std::move(path)), watcher_([this] { watch(); }) {}
  ~RecordingClock() {
    done_.store(true);
    watcher_.join();
  }
  RecordingClock(const RecordingClock&) = delete;
  RecordingClock& operator=(const RecordingClock&) = delete;

  // When frame `frame` of the file was made, in steady-clock ns.
  [[nodiscard]] int64_t made_ns(uint64_t frame) const {
    return first_frame_made_ns_.load() + static_cast<int64_t>(frame) * 1'000'000'000 / kRate;
  }

 private:
  void watch() {
    const ThreadFaultStack fault_stack;
    while (!done_.load()) {
      std::error_code missing;
      const uintmax_t bytes = std::filesystem::file_size(path_, missing);
      const int64_t now = duv_test::host_stall_clock_ns();
      if (!missing && bytes >= 8) {
        const int64_t first = now - static_cast<int64_t>(bytes / 8) * 1'000'000'000 / kRate;
        first_frame_made_ns_.store(std::min(first_frame_made_ns_.load(), first));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::filesystem::path path_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> first_frame_made_ns_{std::numeric_limits<int64_t>::max()};
  std::thread watcher_;
};

// A frozen host freezes the sound server with the tone's player and its
// loopback: the sink renders the time it owes at once, from what the player
// had queued, and the loopback's 30 ms run dry. A jump is the other user's
// break, not the capture's, only where a witnessed stall ended or began
// within this of the frame: the loopback's latency, and its catch-up.
constexpr int64_t kStallEdgeSlackNs = 100'000'000;

// When each jump was made, in ms after `from_ns`: "+412.3 +425.8".
std::string jump_times_text(const std::vector<size_t>& jumps, const RecordingClock& clock, uint64_t first_frame,
                            int64_t from_ns) {
  std::string text;
  for (size_t i = 0; i < jumps.size() && i < 8; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "%s%+.1f", text.empty() ? "" : " ",
                  static_cast<double>(clock.made_ns(first_frame + jumps[i]) - from_ns) / 1e6);
    text += at;
  }
  return text.empty() ? "none" : text + (jumps.size() > 8 ? " ..." : "");
}

// The jumps no witnessed stall explains.
size_t unexplained_jumps(const std::vector<size_t>& jumps, const RecordingClock& clock, uint64_t first_frame) {
  return static_cast<size_t>(std::ranges::count_if(jumps, [&](size_t n) {
    const int64_t made = clock.made_ns(first_frame + n);
    return duv_test::host_stalls_between(made - kStallEdgeSlackNs, made + kStallEdgeSlackNs).empty();
  }));
}

WasapiCaptureConfig capture_of(const std::string& sink) {
  WasapiCaptureConfig config;
  config.device_index = 0;
  config.device_id = sink;
  config.sample_rate = 44100;
  config.capture_buffer_ms = 250;
  return config;
}

struct OtherUser {
  const char* name;
  bool loopback;         // the monitor feeds the speakers through a loopback
  const char* recorded;  // the source whose sound pacat records
};

// What one round heard: the breaks no witnessed stall explains, and the text
// that says where they fell.
struct Round {
  size_t unexplained = 0;
  std::string text;
};

// The server's own account of the shared sink while the capture runs: a
// capture that suspends it, even for a moment and even where nobody hears
// the pause (another recorder hears the tone go on in phase), shows there
// as a change of the sink's state. `pactl subscribe` writes a line for each
// event, line by line; the sink is running before the watch starts (the tone
// plays into it), and the capture's own stream changes only the monitor
// source. The watch counts once it has seen the event of a client of our
// own, so that nothing the capture does escapes it.
class SinkChanges {
 public:
  SinkChanges(const PulseTestDaemon& daemon, const std::string& sink)
      : log_(daemon.dir() / "events.log"), line_("Event 'change' on sink #" + sink_index(daemon, sink) + "\n") {
    watch_.emplace(std::vector<std::string>{"stdbuf", "-oL", "pactl", "-s", daemon.server(), "subscribe"},
                   std::vector<std::string>{}, log_);
    watching_ = duv_test::wait_until(
        [&] {
          (void)daemon.pactl({"info"});
          return duv_test::read_file_text(log_).find("Event 'new' on client") != std::string::npos;
        },
        15s);
  }

  [[nodiscard]] bool watching() const { return watching_; }

  // Ends the watch and counts the sink's changes.
  size_t count() {
    watch_.reset();
    const std::string events = duv_test::read_file_text(log_);
    size_t changes = 0;
    for (size_t at = events.find(line_); at != std::string::npos; at = events.find(line_, at + 1)) ++changes;
    return changes;
  }

 private:
  // The index the server gave the sink, as its event lines write it.
  static std::string sink_index(const PulseTestDaemon& daemon, const std::string& sink) {
    const std::string sinks = daemon.pactl({"list", "sinks", "short"}).stdout_text;
    const size_t named = sinks.find("\t" + sink + "\t");
    if (named == std::string::npos) return "?";
    const size_t line = sinks.rfind('\n', named);
    return sinks.substr(line == std::string::npos ? 0 : line + 1, named - (line == std::string::npos ? 0 : line + 1));
  }

  std::filesystem::path log_;
  std::string line_;
  std::optional<duv_test::BackgroundChild> watch_;
  bool watching_ = false;
};

// One round for one other user: a daemon of its own, the tone through that
// user, the capture opened in the middle of it.
Round hear_the_capture_start(const OtherUser& user) {
  Round round;
  PulseTestDaemon daemon({{"virtual", "float32le", kRate, 2, ""}, {"speakers", "float32le", kRate, 2, ""}});
  EXPECT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  if (user.loopback) {
    const auto loaded = daemon.pactl(
        {"load-module", "module-loopback", "source=virtual.monitor", "sink=speakers", "latency_msec=30"});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
  }
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, kToneAmplitude, kRate, 20.0, "tone");
  const auto player = daemon.play_raw("virtual", raw, kRate);
  const std::filesystem::path recording = daemon.dir() / "recording.raw";
  std::optional<duv_test::BackgroundChild> recorder;
  recorder.emplace(std::vector<std::string>{"pacat", "--record", "-s", daemon.server(), "-d", user.recorded, "--raw",
                                            "--format=float32le", "--rate=48000", "--channels=2", recording.string()},
                   std::vector<std::string>{}, daemon.dir() / "recorder.log");
  const RecordingClock clock(recording);
  // The tone runs through the other user for a while before the capture opens.
  EXPECT_TRUE(duv_test::wait_until(
      [&] { return std::filesystem::exists(recording) && std::filesystem::file_size(recording) > kRate * 8 * 2; }, 15s))
      << user.name;
  if (!std::filesystem::exists(recording)) return {0, std::string(user.name) + ": the recording never began"};
  SinkChanges sink_changes(daemon, "virtual");
  EXPECT_TRUE(sink_changes.watching()) << user.name << ": the server's events never reached the watch";
  // Judged from here on: whatever the loopback did while it settled is not the capture's doing.
  const int64_t judged_from = duv_test::host_stall_clock_ns();
  const uintmax_t size_at_open = std::filesystem::file_size(recording);
  CaptureHarness capture(capture_of("virtual"));
  const bool heard = capture.wait_for_frames(44100 / 2, 15s, [](const CapturedBlock& b) {
    return std::ranges::any_of(b.samples, [](int16_t x) { return std::abs(x) > 1000; });
  });
  const uintmax_t size_when_heard = std::filesystem::file_size(recording);
  EXPECT_TRUE(
      duv_test::wait_until([&] { return std::filesystem::file_size(recording) > size_when_heard + kRate * 8; }, 15s));
  capture.stop();
  recorder.reset();
  const int64_t judged_to = duv_test::host_stall_clock_ns();
  EXPECT_TRUE(heard) << user.name << ": the capture never heard the tone; " << capture.dump();
  EXPECT_EQ(sink_changes.count(), 0u) << user.name << ": the shared sink changed its state while the capture ran "
                                      << "(the server reports a suspend and a resume at once as one change or two)";
  const ToneBreaks breaks = tone_breaks(recorded_left(recording, size_at_open));
  const uint64_t first_frame = size_at_open / (2 * sizeof(float));
  round.unexplained = unexplained_jumps(breaks.jumps, clock, first_frame);
  round.text = std::string(user.name) + ": " + std::to_string(breaks.jumps.size()) +
               " samples off the tone's course (" + std::to_string(round.unexplained) +
               " far from every witnessed stall; at ms after the capture opened: " +
               jump_times_text(breaks.jumps, clock, first_frame, judged_from) + "), longest gap " +
               std::to_string(breaks.longest_gap_ms) + " ms; " + duv_test::host_stalls_text(judged_from, judged_to) +
               "; " + duv_test::host_load_text();
  return round;
}

// A loaded host now and then holds the sound server past the loopback's
// 30 ms (seen here beside a busy build: a 13-30 ms gap in 1 of 10 rounds,
// with no stall of the whole host and the sink never suspended). A round
// with breaks no stall explains is heard again, and fails only when every
// round broke; a suspend of the shared sink fails the round where it
// happens, heard or not.
constexpr int kRounds = 3;

TEST(LoopbackCaptureConcurrency, OthersUsingTheNullSinkHearNoBreakWhenTheCaptureStarts) {
  const OtherUser users[] = {
      {"a loopback to the speakers", true, "speakers.monitor"},
      {"another recorder of the monitor", false, "virtual.monitor"},
  };
  for (const OtherUser& user : users) {
    std::string heard;
    bool unbroken = false;
    for (int round = 1; round <= kRounds && !unbroken; ++round) {
      const Round result = hear_the_capture_start(user);
      std::printf("[ measured ] round %d: %s\n", round, result.text.c_str());
      heard += "round " + std::to_string(round) + ": " + result.text + "\n";
      unbroken = result.unexplained == 0;
    }
    EXPECT_TRUE(unbroken) << user.name << ": the tone broke off while the capture started, in each of " << kRounds
                          << " rounds:\n"
                          << heard;
  }
}

}  // namespace loopback_capture_shared_sink_test
