// A capture must not be heard by anyone else who uses the null sink it
// records: a loopback that feeds the speakers from the sink's monitor (a
// "virtual output"), or another recorder of the monitor. A tone plays into
// the sink while pacat records what those users get; the capture opens in
// the middle of it, and the recording keeps its tone without a break. The
// daemon, its loopback and pacat are the judges.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_harness.h"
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
  size_t jumps = 0;          // samples off the tone's course: a gap's edges, a phase jump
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
      ++breaks.jumps;
    }
  }
  breaks.longest_gap_ms = 1000.0 * static_cast<double>(longest) / kRate;
  return breaks;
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

TEST(LoopbackCaptureConcurrency, OthersUsingTheNullSinkHearNoBreakWhenTheCaptureStarts) {
  const OtherUser users[] = {
      {"a loopback to the speakers", true, "speakers.monitor"},
      {"another recorder of the monitor", false, "virtual.monitor"},
  };
  for (const OtherUser& user : users) {
    PulseTestDaemon daemon({{"virtual", "float32le", kRate, 2, ""}, {"speakers", "float32le", kRate, 2, ""}});
    ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
    if (user.loopback) {
      const auto loaded = daemon.pactl(
          {"load-module", "module-loopback", "source=virtual.monitor", "sink=speakers", "latency_msec=30"});
      ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
    }
    const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, kToneAmplitude, kRate, 20.0, "tone");
    const auto player = daemon.play_raw("virtual", raw, kRate);
    const std::filesystem::path recording = daemon.dir() / "recording.raw";
    std::optional<duv_test::BackgroundChild> recorder;
    recorder.emplace(std::vector<std::string>{"pacat", "--record", "-s", daemon.server(), "-d", user.recorded,
                                              "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                              recording.string()},
                     std::vector<std::string>{}, daemon.dir() / "recorder.log");
    // The tone runs through the other user for a while before the capture opens.
    ASSERT_TRUE(duv_test::wait_until(
        [&] { return std::filesystem::exists(recording) && std::filesystem::file_size(recording) > kRate * 8 * 2; },
        15s))
        << user.name;
    // Judged from here on: whatever the loopback did while it settled is not the capture's doing.
    const uintmax_t size_at_open = std::filesystem::file_size(recording);
    CaptureHarness capture(capture_of("virtual"));
    const bool heard = capture.wait_for_frames(44100 / 2, 15s, [](const CapturedBlock& b) {
      return std::ranges::any_of(b.samples, [](int16_t x) { return std::abs(x) > 1000; });
    });
    const uintmax_t size_when_heard = std::filesystem::exists(recording) ? std::filesystem::file_size(recording) : 0;
    EXPECT_TRUE(duv_test::wait_until([&] { return std::filesystem::file_size(recording) > size_when_heard + kRate * 8; },
                                     15s));
    capture.stop();
    recorder.reset();
    EXPECT_TRUE(heard) << user.name << ": the capture never heard the tone; " << capture.dump();
    const ToneBreaks breaks = tone_breaks(recorded_left(recording, size_at_open));
    EXPECT_EQ(breaks.jumps, 0u) << user.name << ": the tone broke off while the capture started, longest gap "
                                << breaks.longest_gap_ms << " ms; " << duv_test::host_load_text();
    std::printf("%s: %zu samples off the tone's course, longest gap %.1f ms\n", user.name, breaks.jumps,
                breaks.longest_gap_ms);
  }
}

}  // namespace loopback_capture_shared_sink_test
