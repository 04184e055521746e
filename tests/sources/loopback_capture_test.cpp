// The loopback capture against a real PulseAudio daemon with null sinks: a
// tone played into a sink by pacat comes out as 44.1 kHz blocks with its
// frequency and level; device changes re-bind; a vanished daemon fails within
// the budget. The daemon and pacat are the independent judges.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "capture_harness.h"
#include "support/host_stall_witness.h"
#include "support/pulse_test_daemon.h"
#include "support/spectrum.h"
#include "support/starvation_report.h"
#include "sources/render_endpoints.h"
#include "sources/wasapi_capture_stats.h"
#include "sources/wasapi_session_block_sink.h"

namespace {

using duv_test::CapturedBlock;
using duv_test::CaptureHarness;
using duv_test::NullSinkSpec;
using duv_test::PulseTestDaemon;
using namespace std::chrono_literals;

constexpr uint32_t kTargetRate = 44100;
constexpr double kCaptureToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;

const std::vector<NullSinkSpec> kTwoSinks = {{"out48", "float32le", 48000, 2, ""}, {"out44", "s16le", 44100, 2, ""}};

WasapiCaptureConfig session_config(int32_t device_index = -1, const std::string& device_id = "") {
  WasapiCaptureConfig config;
  config.device_index = device_index;
  config.device_id = device_id;
  config.sample_rate = kTargetRate;
  config.capture_buffer_ms = 250;
  config.idle_sleep_ms = 2;
  return config;
}

// Asserts that the samples hold the tone at its frequency and level.
void expect_tone(const std::vector<double>& left, const std::string& label) {
  ASSERT_GE(left.size(), kTargetRate / 4) << label;
  const double at_tone = duv_test::goertzel_amplitude(left, kCaptureToneHz, kTargetRate);
  EXPECT_NEAR(at_tone, kToneAmplitude, 0.05) << label;
  for (const double other : {500.0, 900.0, 1100.0, 2000.0}) {
    EXPECT_LT(duv_test::goertzel_amplitude(left, other, kTargetRate), 0.05) << label << " at " << other << " Hz";
  }
}

std::unique_ptr<duv_test::BackgroundChild> play_tone(const PulseTestDaemon& daemon, const std::string& sink,
                                                     uint32_t rate, const std::string& name = "tone") {
  const auto raw = duv_test::write_sine_raw(daemon.dir(), kCaptureToneHz, kToneAmplitude, rate, 10.0, name);
  return daemon.play_raw(sink, raw, rate);
}

// Whatever sizes the server's packets have, the blocks hold exactly 44.1
// kHz's share of the device's frames (less the converter's constant delay)
// and the tone at its pitch with nothing else above -90 dBFS.
TEST(LoopbackCaptureConcurrency, ToneFromSinksOfEveryRateAndFormat) {
  const std::vector<NullSinkSpec> sinks = {{"out48", "float32le", 48000, 2, ""},
                                           {"out44", "s16le", 44100, 2, ""},
                                           {"out96", "float32le", 96000, 2, ""},
                                           {"out32mono", "s32le", 32000, 1, ""}};
  PulseTestDaemon daemon(sinks);
  ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  for (size_t ordinal = 0; ordinal < sinks.size(); ++ordinal) {
    const NullSinkSpec& sink = sinks[ordinal];
    const auto player = play_tone(daemon, sink.name, sink.rate);
    const WasapiCaptureStats before = read_wasapi_capture_stats();
    CaptureHarness capture(session_config(static_cast<int32_t>(ordinal), sink.name));
    ASSERT_TRUE(capture.wait_for_frames(kTargetRate * 4, 20s)) << sink.name;
    capture.stop();
    const WasapiCaptureStats after = read_wasapi_capture_stats();
    const std::vector<CapturedBlock> blocks = capture.blocks();
    expect_tone(duv_test::last_left_samples(blocks, kTargetRate / 2), sink.name);

    uint64_t device_frames = 0;
    uint64_t output_frames = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const qom::WasapiLoopbackBlockInfo& info = blocks[i].info;
      EXPECT_EQ(info.source_generation, 1u);
      EXPECT_EQ(info.source_epoch_first_block, i == 0) << i;
      EXPECT_EQ(info.device_sample_rate, sink.rate);
      EXPECT_EQ(info.output_frames, blocks[i].samples.size() / 2);
      EXPECT_EQ(info.data_discontinuity, (info.capture_flags & 1) != 0);
      EXPECT_EQ(info.silent_buffer, (info.capture_flags & 2) != 0);
      if (info.timestamp_from_qpc) {
        EXPECT_EQ(info.timestamp_us, info.wasapi_qpc_100ns / 10);
        EXPECT_LT(info.timestamp_us, static_cast<uint64_t>(monotonic_us()));
      }
      device_frames += info.device_frames;
      output_frames += info.output_frames;
    }
    const WasapiCaptureResult result = capture.result();
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.callbacks, blocks.size());
    EXPECT_EQ(result.frames, output_frames);
    EXPECT_EQ(result.samples, output_frames * 2);
    EXPECT_EQ(result.source_generation, 1u);
    EXPECT_TRUE(after.snapshot_consistent);
    EXPECT_EQ(after.endpoint_id, sink.name);
    EXPECT_EQ(after.source_generation, 1u);
    EXPECT_EQ(after.endpoint_state, 1u);
    EXPECT_EQ(after.last_hresult, 0u);
    // Every packet is counted, also one too short to complete a frame at the target rate.
    const uint64_t all_device_frames = after.original_frames_total - before.original_frames_total;
    EXPECT_GE(all_device_frames, device_frames);
    EXPECT_EQ(after.resampled_frames_total - before.resampled_frames_total, output_frames);
    const double exact = static_cast<double>(all_device_frames) * kTargetRate / sink.rate;
    const double lost = exact - static_cast<double>(output_frames);
    EXPECT_NEAR(lost, 24.0, 24.0) << sink.name << ": " << lost / exact * 1e6 << " ppm of " << all_device_frames;
    const std::vector<double> left = duv_test::last_left_samples(blocks, 65536);
    EXPECT_NEAR(duv_test::zero_crossing_frequency(left, kTargetRate), kCaptureToneHz, kCaptureToneHz * 1e-4) << sink.name;
    const duv_test::SpurReport spurs = duv_test::measure_spurs(left, kTargetRate, kCaptureToneHz, 30.0);
    EXPECT_LT(spurs.worst_dbfs, -90.0) << sink.name << " at " << spurs.worst_hz << " Hz";
    std::printf("%s: %.1f frames (%.1f ppm) short of %llu x 44100/%u, worst spur %.1f dBFS at %.0f Hz\n",
                sink.name.c_str(), lost, lost / exact * 1e6, static_cast<unsigned long long>(all_device_frames),
                sink.rate, spurs.worst_dbfs, spurs.worst_hz);
    const auto attempt = capture.lines_with("WASAPI_HOT_REBIND_ATTEMPT: initial=true attempt=1 reason=initial_bind");
    ASSERT_EQ(attempt.size(), 1u);
    EXPECT_NE(attempt[0].text.find("device_id=\"" + sink.name + "\""), std::string::npos);
    EXPECT_NE(attempt[0].text.find("device_index=" + std::to_string(ordinal)), std::string::npos);
  }
}

// The voluntary context switches (each time the thread slept) of a /proc status text.
uint64_t voluntary_switches_in(const std::string& status) {
  const std::string key = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

uint64_t voluntary_switches_of_this_thread() {
  return voluntary_switches_in(duv_test::read_file_text("/proc/thread-self/status"));
}

// Of the sound server library's event threads (it names them "threaded-ml") now alive in this process.
uint64_t server_event_thread_switches() {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (duv_test::read_file_text(task.path() / "comm").rfind("threaded-ml", 0) != 0) continue;
    total += voluntary_switches_in(duv_test::read_file_text(task.path() / "status"));
  }
  return total;
}

struct SwitchesPerBlock {
  double per_block = 0;
  uint64_t counted = 0;
};

// While a tone plays into out44 and the capture delivers 300 blocks after the
// first `skipped`: the switches `count` (read on the capture thread at each
// block) went up by per block.
SwitchesPerBlock switches_per_delivered_block(const std::function<uint64_t()>& count, uint64_t skipped) {
  PulseTestDaemon daemon(kTwoSinks);
  EXPECT_TRUE(daemon.ready());
  const auto player = play_tone(daemon, "out44", 44100);
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> first_switches{0};
  std::atomic<uint64_t> last_switches{0};
  CaptureHarness capture(session_config(1, "out44"), [&](auto&, auto, auto, const auto&) {
    const uint64_t switches = count();
    if (blocks.fetch_add(1) == skipped - 1) first_switches.store(switches);
    last_switches.store(switches);
    return true;
  });
  const bool delivered = duv_test::wait_until([&] { return blocks.load() >= skipped + 300; }, 20s);
  capture.stop();
  EXPECT_TRUE(delivered) << capture.dump();
  const uint64_t counted = blocks.load() - skipped;
  if (!delivered || counted == 0) return {};
  return {static_cast<double>(last_switches.load() - first_switches.load()) / static_cast<double>(counted), counted};
}

// The capture thread sleeps until the server hands it a packet, instead of
// waking every few milliseconds to look: over a few seconds of a playing
// output it sleeps about once per packet it delivers (a thread that polls
// every 2 ms sleeps five times per 10 ms packet).
TEST(LoopbackCaptureConcurrency, CaptureSleepsUntilTheServerHandsItAPacket) {
  const SwitchesPerBlock sleeps = switches_per_delivered_block(voluntary_switches_of_this_thread, 2);
  EXPECT_LT(sleeps.per_block, 2.0) << sleeps.counted << " blocks; " << duv_test::host_load_text();
  std::printf("capture thread: %.2f sleeps per delivered block over %llu blocks\n", sleeps.per_block,
              static_cast<unsigned long long>(sleeps.counted));
}

// The capture thread itself is the one the server wakes with a packet: the
// server library's event thread, which still watches for device changes,
// sleeps through the packets instead of waking once for each and then
// waking the capture in turn.
TEST(LoopbackCaptureConcurrency, OnlyTheCaptureThreadWakesPerPacket) {
  const SwitchesPerBlock sleeps = switches_per_delivered_block(server_event_thread_switches, 11);
  EXPECT_LT(sleeps.per_block, 0.2) << sleeps.counted << " blocks; " << duv_test::host_load_text();
  std::printf("server event thread: %.2f sleeps per delivered block over %llu blocks\n", sleeps.per_block,
              static_cast<unsigned long long>(sleeps.counted));
}

// A block's time is its first frame's time on the monotonic clock, taken
// from the server's latency on its own clock: it lies near the moment the
// block arrives (no more than the server's buffering behind it), and over
// seconds the times follow the frames the device delivered on a straight
// line at the device's rate, whenever the capture thread got to run.
TEST(LoopbackCaptureConcurrency, BlockTimesFollowTheDeviceFramesOnTheMonotonicClock) {
  const int64_t judged_from = duv_test::host_stall_clock_ns();
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  const auto player = play_tone(daemon, "out44", 44100);
  struct Stamp {
    double position = 0, time_us = 0, arrival_us = 0;
  };
  std::mutex mutex;
  std::vector<Stamp> stamps;
  CaptureHarness capture(session_config(1, "out44"), [&](auto&, auto, auto, const auto& info) {
    const auto arrival = static_cast<double>(monotonic_us());
    const std::lock_guard lock(mutex);
    if (info.timestamp_from_qpc) {
      stamps.push_back({static_cast<double>(info.device_position), static_cast<double>(info.wasapi_qpc_100ns) / 10.0,
                        arrival});
    }
    return true;
  });
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        const std::lock_guard lock(mutex);
        return stamps.size() >= 400;
      },
      20s))
      << capture.dump();
  capture.stop();
  const int64_t judged_to = duv_test::host_stall_clock_ns();
  const std::lock_guard lock(mutex);
  // The first second settles the server's timing; the rest is judged.
  const std::vector<Stamp> judged(stamps.begin() + 100, stamps.end());
  double worst_behind_ms = 0;
  double least_behind_ms = 1e9;
  // A frozen host holds a block back from the capture as long as it stood
  // still: a witnessed stall between the block's time and its arrival excuses
  // that much of its wait.
  double worst_unexcused_ms = 0;
  for (const Stamp& s : judged) {
    const double behind_ms = (s.arrival_us - s.time_us) / 1000.0;
    const auto stalled_ns = duv_test::longest_host_stall_ns(static_cast<int64_t>(s.time_us * 1000.0),
                                                            static_cast<int64_t>(s.arrival_us * 1000.0));
    worst_behind_ms = std::max(worst_behind_ms, behind_ms);
    least_behind_ms = std::min(least_behind_ms, behind_ms);
    worst_unexcused_ms = std::max(worst_unexcused_ms, behind_ms - static_cast<double>(stalled_ns) / 1e6);
  }
  // Least squares line of time against position: the device's rate and the
  // worst distance of a block's time from the line.
  double mp = 0, mt = 0;
  for (const Stamp& s : judged) {
    mp += s.position;
    mt += s.time_us;
  }
  mp /= static_cast<double>(judged.size());
  mt /= static_cast<double>(judged.size());
  double spp = 0, spt = 0;
  for (const Stamp& s : judged) {
    spp += (s.position - mp) * (s.position - mp);
    spt += (s.position - mp) * (s.time_us - mt);
  }
  const double us_per_frame = spt / spp;
  double worst_off_ms = 0;
  for (const Stamp& s : judged) {
    worst_off_ms = std::max(worst_off_ms, std::fabs(mt + (s.position - mp) * us_per_frame - s.time_us) / 1000.0);
  }
  const double rate = 1e6 / us_per_frame;
  const std::string load = duv_test::host_stalls_text(judged_from, judged_to) + "; " + duv_test::host_load_text();
  EXPECT_NEAR(rate, 44100.0, 441.0) << load;
  EXPECT_LT(worst_off_ms, 5.0) << load;
  // A monitor's audio is what the sink is about to play, so a block may be
  // handed over a little before its time.
  EXPECT_GT(least_behind_ms, -20.0) << load;
  EXPECT_LT(worst_unexcused_ms, 500.0) << "worst " << worst_behind_ms << " ms behind; " << load;
  std::printf("block times: %.1f frames/s, worst %.2f ms off the line, %.1f to %.1f ms behind arrival (%.1f ms beyond "
              "the stalls) over %zu blocks; %s\n",
              rate, worst_off_ms, least_behind_ms, worst_behind_ms, worst_unexcused_ms, judged.size(), load.c_str());
}

// Every layout of output is folded into stereo by the capture's own table,
// whatever the sound server's remixing settings: a tone played to one channel
// of the sink (in the sink's own map, so the server routes it as it is) comes
// out at the stated gain on each side, within 0.5 dB; a side the channel does
// not reach stays 60 dB below the tone. The stated gains: mono both sides at
// 1; a front pair own side at 1 in stereo and 2.1; centre, sides and rears at
// -3 dB, scaled by 1 / (the larger side's sum of gains) so that full scale on
// every channel cannot clip; the LFE dropped.
struct FoldedSink {
  NullSinkSpec spec;
  const char* map;
};

struct FoldCase {
  size_t sink;          // index into the sinks
  const char* channel;  // the one channel the tone is played to
  double left;          // the stated gain at left
  double right;
};

// `seconds` of raw float32: a `frequency` tone on channel `tone_channel`,
// and, when `marker_channel` is not negative, a 500 Hz marker tone on it
// that shows when the player's sound arrives.
std::filesystem::path write_probe_raw(const std::filesystem::path& dir, const std::string& name, uint32_t channels,
                                      uint32_t rate, int tone_channel, int marker_channel) {
  const std::filesystem::path path = dir / (name + ".raw");
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < rate * size_t{10}; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < static_cast<int>(channels); ++c) {
      float value = 0.0f;
      if (c == tone_channel) value += static_cast<float>(kToneAmplitude * std::sin(2.0 * M_PI * kCaptureToneHz * t));
      if (c == marker_channel) value += static_cast<float>(kToneAmplitude * std::sin(2.0 * M_PI * 500.0 * t));
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
  }
  return path;
}

int channel_index(const std::string& map, const std::string& channel) {
  size_t start = 0;
  for (int index = 0;; ++index) {
    const size_t end = map.find(',', start);
    if (map.substr(start, end - start) == channel) return index;
    if (end == std::string::npos) return -1;
    start = end + 1;
  }
}

TEST(LoopbackCaptureConcurrency, EveryLayoutFoldsIntoStereoAtTheStatedGains) {
  const std::vector<FoldedSink> sinks = {
      {{"mono", "float32le", 44100, 1, ""}, "mono"},
      {{"stereo", "float32le", 48000, 2, ""}, "front-left,front-right"},
      {{"out21", "s16le", 44100, 3, ""}, "front-left,front-right,lfe"},
      {{"out40", "float32le", 48000, 4, ""}, "front-left,front-right,rear-left,rear-right"},
      {{"out51", "float32le", 44100, 6, ""}, "front-left,front-right,rear-left,rear-right,front-center,lfe"},
      {{"out71", "float32le", 48000, 8, ""},
       "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
      // Maps that would leave a side silent: all aux (a pro-audio profile), left without right, a lone centre.
      {{"auxpair", "float32le", 48000, 2, ""}, "aux0,aux1"},
      {{"leftlfe", "s16le", 44100, 2, ""}, "front-left,lfe"},
      {{"leftonly", "float32le", 48000, 1, ""}, "front-left"},
      {{"centreonly", "float32le", 44100, 1, ""}, "front-center"},
  };
  const FoldCase cases[] = {
      {0, "mono", 1.0, 1.0},
      {1, "front-left", 1.0, 0.0},          {1, "front-right", 0.0, 1.0},
      {2, "front-left", 1.0, 0.0},          {2, "lfe", 0.0, 0.0},
      {3, "front-right", 0.0, 0.5858},      {3, "rear-left", 0.4142, 0.0},
      {4, "front-left", 0.4142, 0.0},       {4, "front-center", 0.2929, 0.2929},
      {4, "rear-right", 0.0, 0.2929},       {4, "lfe", 0.0, 0.0},
      {5, "front-right", 0.0, 0.3204},      {5, "front-center", 0.2265, 0.2265},
      {5, "side-left", 0.2265, 0.0},        {5, "rear-right", 0.0, 0.2265},
      {6, "aux0", 1.0, 0.0},                {6, "aux1", 0.0, 1.0},
      {7, "front-left", 1.0, 1.0},          {7, "lfe", 0.0, 0.0},
      {8, "front-left", 1.0, 1.0},          {9, "front-center", 1.0, 1.0},
  };
  PulseTestDaemon daemon({});
  ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  for (const FoldedSink& sink : sinks) {
    const auto loaded = daemon.pactl(
        {"load-module", "module-null-sink", null_sink_arguments(sink.spec) + " channel_map=" + sink.map});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
  }
  for (const FoldCase& c : cases) {
    const FoldedSink& sink = sinks[c.sink];
    const std::string label = sink.spec.name + " " + c.channel;
    const int channel = channel_index(sink.map, c.channel);
    ASSERT_GE(channel, 0) << label;
    // A channel heard nowhere is judged once a marker on another channel shows the player's sound arrived.
    const bool heard = c.left > 0 || c.right > 0;
    const int marker = heard ? -1 : (channel == 0 ? 1 : 0);
    CaptureHarness capture(session_config(static_cast<int32_t>(c.sink), sink.spec.name));
    const auto raw = write_probe_raw(daemon.dir(), sink.spec.name + "_" + c.channel, sink.spec.channels,
                                     sink.spec.rate, channel, marker);
    const auto player = daemon.play_raw_mapped(sink.spec.name, raw, sink.spec.rate, sink.map);
    std::optional<std::chrono::steady_clock::time_point> first_sound;
    const bool arrived = capture.wait_for_frames(kTargetRate, 15s, [&](const CapturedBlock& b) {
      if (!first_sound && std::ranges::any_of(b.samples, [](int16_t x) { return std::abs(x) > 100; })) {
        first_sound = b.arrived;
      }
      return first_sound && b.arrived > *first_sound;
    });
    capture.stop();
    ASSERT_TRUE(arrived) << label << (first_sound ? ": heard for less than a second" : ": never heard") << "; "
                         << duv_test::host_load_text();
    const std::vector<CapturedBlock> blocks = capture.blocks();
    const auto level = [&](size_t side) {
      return duv_test::goertzel_amplitude(duv_test::last_channel_samples(blocks, kTargetRate / 2, side),
                                          kCaptureToneHz, kTargetRate) /
             kToneAmplitude;
    };
    const double left = level(0);
    const double right = level(1);
    const auto judge = [&](double measured, double stated, const char* side) {
      if (stated > 0) {
        EXPECT_NEAR(20 * std::log10(measured / stated), 0.0, 0.5) << label << " " << side << ": " << measured;
      } else {
        EXPECT_LT(measured, 0.001) << label << " " << side;
      }
    };
    judge(left, c.left, "left");
    judge(right, c.right, "right");
    const auto db = [](double gain) { return gain > 0 ? 20 * std::log10(gain) : -999.0; };
    std::printf("fold %s: left %.2f dB (stated %.2f), right %.2f dB (stated %.2f)\n", label.c_str(), db(left),
                db(c.left), db(right), db(c.right));
  }
}

// A moment of the steady clock as the stall witness counts it.
int64_t stall_clock_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool from_generation(const CapturedBlock& block, uint64_t generation) {
  return block.info.source_generation == generation;
}

TEST(LoopbackCaptureConcurrency, DefaultChangeRebindsToTheNewDefault) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  const auto player = play_tone(daemon, "out44", 44100);
  // The worker's sink, with the stream's epoch reset and the reservoir recorded.
  uint64_t last_armed = 0;
  std::vector<std::pair<uint64_t, std::string>> epoch_resets;
  std::vector<uint64_t> device_generations;
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  std::vector<std::string> sink_lines;
  WasapiSourceMachine machine;
  const std::atomic<bool> session_stop{false};
  WasapiSessionBlockSink session_sink{
      last_armed,
      [&](uint64_t generation, uint64_t device_generation, const std::string& reason) {
        epoch_resets.emplace_back(generation, reason);
        device_generations.push_back(device_generation);
      },
      reservoir,
      machine,
      session_stop,
      [&](const std::string& line) { sink_lines.push_back(line); }};
  CaptureHarness capture(session_config(), [&](auto& samples, auto rate, auto channels, const auto& info) {
    return on_wasapi_loopback_block(session_sink, samples, rate, channels, info);
  });
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 2, 10s));
  ASSERT_EQ(daemon.pactl({"set-default-sink", "out44"}).exit_code, 0);
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate * 3 / 2, 10s, [](const CapturedBlock& b) {
    return from_generation(b, 2);
  })) << capture.dump();
  capture.stop();

  const auto begin = capture.lines_with("duVUrav WASAPI_HOT_REBIND_BEGIN: reason=default_render_device_changed");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_NE(begin[0].text.find("old_device_id=\"out48\" source_generation_old=1 airplay_transport_preserved=true "
                               "rtsp_rebuild=false rtp_clock_mutation=false"),
            std::string::npos)
      << begin[0].text;
  const auto attempt = capture.lines_with("WASAPI_HOT_REBIND_ATTEMPT: initial=false attempt=1");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_NE(attempt[0].text.find("device_id=\"out44\""), std::string::npos);
  EXPECT_NE(attempt[0].text.find("activate_initialize_start_hr=0x0"), std::string::npos);
  const auto success = capture.lines_with("WASAPI_HOT_REBIND_SUCCESS: initial=false");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_NE(success[0].text.find("old_device_id=\"out48\" new_device_id=\"out44\" source_generation_new=2 "
                                 "endpoint_generation=2 elapsed_ms="),
            std::string::npos)
      << success[0].text;
  EXPECT_NE(success[0].text.find(" h11o_epoch_reset_required=true airplay_transport_rebuilt=false"), std::string::npos);
  EXPECT_FALSE(capture.lines_with("event=default_device_changed flow=eRender role=0 device_id=\"out44\"").empty());

  const std::vector<CapturedBlock> blocks = capture.blocks();
  const auto first_new =
      std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return from_generation(b, 2); });
  ASSERT_NE(first_new, blocks.end());
  EXPECT_TRUE(first_new->info.source_epoch_first_block);
  EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.info.source_epoch_first_block; }),
            2);
  EXPECT_TRUE(std::all_of(first_new, blocks.end(), [](const auto& b) { return from_generation(b, 2); }));
  EXPECT_TRUE(std::all_of(blocks.begin(), first_new, [](const auto& b) { return b.info.device_generation == 1; }));
  EXPECT_TRUE(std::all_of(first_new, blocks.end(), [](const auto& b) { return b.info.device_generation == 2; }));
  expect_tone(duv_test::last_left_samples(blocks, kTargetRate / 2), "after re-bind");
  const WasapiCaptureResult result = capture.result();
  EXPECT_EQ(result.rebind_attempts, 1u);
  EXPECT_EQ(result.rebind_successes, 1u);
  EXPECT_EQ(result.source_generation, 2u);
  const WasapiCaptureStats stats = read_wasapi_capture_stats();
  EXPECT_EQ(stats.endpoint_id, "out44");
  EXPECT_EQ(stats.endpoint_generation, 2u);

  // The stream's queued audio from the old device is dropped once per generation.
  const std::vector<std::pair<uint64_t, std::string>> expected_resets = {{1, "legacy_hot_rebind_new_capture_source"},
                                                                         {2, "legacy_hot_rebind_new_capture_source"}};
  EXPECT_EQ(epoch_resets, expected_resets);
  // out44 is another output: the worker finds its rate afresh.
  EXPECT_EQ(device_generations, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(reservoir.ingress_frames.load(), result.frames);
  const auto armed = std::count_if(sink_lines.begin(), sink_lines.end(), [](const std::string& line) {
    return line.starts_with(
        "duVUrav WASAPI_SOURCE_GENERATION_ARMED: source_generation=2 source_epoch_first_block=true "
        "legacy_reservoir_path=true h11o_epoch_reset=true airplay_transport_preserved=true");
  });
  EXPECT_EQ(armed, 1);
}

// Ends a record stream through the daemon's command line (its control tool
// has no such command); false when the command could not be given.
bool kill_source_output(const PulseTestDaemon& daemon, const std::string& index) {
  const std::string cli = (daemon.dir() / "cli").string();
  if (daemon.pactl({"load-module", "module-cli-protocol-unix", "socket=" + cli}).exit_code != 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (cli.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, cli.c_str(), cli.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The listing after it answers once the kill has run ("exit" would end the
  // daemon itself).
  const std::string command = "kill-source-output " + index + "\nlist-source-outputs\n";
  bool given = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
  std::string replies;
  char reply[256];
  pollfd readable{fd, POLLIN, 0};
  for (int reads = 0; given && reads < 100 && ::poll(&readable, 1, 5000) == 1; ++reads) {
    const ssize_t got = ::read(fd, reply, sizeof reply);
    if (got <= 0) break;
    replies.append(reply, static_cast<size_t>(got));
    if (replies.find("available.") != std::string::npos) break;
  }
  if (fd >= 0) ::close(fd);
  return given;
}

// The server ends the capture's record stream while its output stays the
// default: the re-bind finds the same output again, whose clock is the one
// the worker followed, so the device generation stays where it was (a
// switch to another output moves it, above).
TEST(LoopbackCaptureConcurrency, AKilledStreamRebindsToTheSameOutputOnItsClock) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  const auto player = play_tone(daemon, "out48", 48000);
  CaptureHarness capture(session_config());
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 2, 10s));
  const auto outputs = daemon.pactl({"list", "short", "source-outputs"});
  ASSERT_EQ(outputs.exit_code, 0);
  const std::string index = outputs.stdout_text.substr(0, outputs.stdout_text.find_first_of(" \t"));
  ASSERT_TRUE(kill_source_output(daemon, index)) << outputs.stdout_text;
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 2, 10s, [](const CapturedBlock& b) {
    return from_generation(b, 2);
  })) << capture.dump();
  capture.stop();
  EXPECT_EQ(capture.lines_with("old_device_id=\"out48\" new_device_id=\"out48\" source_generation_new=2").size(), 1u)
      << capture.dump();
  const std::vector<CapturedBlock> blocks = capture.blocks();
  EXPECT_TRUE(std::ranges::any_of(blocks, [](const auto& b) { return from_generation(b, 2); }));
  EXPECT_TRUE(std::ranges::all_of(blocks, [](const auto& b) { return b.info.device_generation == 1; }));
}

// Without hot re-bind the capture stays on its sink when the default moves:
// the server does not carry the stream over behind the capture's back. (The
// tone starts after the change: the server moves a player's stream too.)
TEST(LoopbackCaptureConcurrency, StreamStaysOnItsSinkWhenTheDefaultMoves) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  WasapiCaptureConfig config = session_config();
  config.hot_rebind = false;
  CaptureHarness capture(config);
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s));
  ASSERT_EQ(daemon.pactl({"set-default-sink", "out44"}).exit_code, 0);
  ASSERT_TRUE(capture.wait_for_line("event=default_device_changed", 10s));
  const auto player = play_tone(daemon, "out48", 48000);
  // The player itself may take most of a second to start on a busy machine:
  // count from the first block that holds its sound, which comes only while
  // the stream is still on out48.
  std::optional<std::chrono::steady_clock::time_point> first_sound;
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate, 10s, [&](const CapturedBlock& b) {
    if (!first_sound && std::ranges::any_of(b.samples, [](int16_t x) { return std::abs(x) > 1000; })) {
      first_sound = b.arrived;
    }
    return first_sound && b.arrived >= *first_sound;
  })) << "the tone played on out48 " << (first_sound ? "was heard for less than a second" : "was never heard")
      << "; " << duv_test::host_load_text();
  capture.stop();
  EXPECT_TRUE(capture.lines_with("WASAPI_HOT_REBIND_BEGIN").empty());
  expect_tone(duv_test::last_left_samples(capture.blocks(), kTargetRate / 2), "still on out48");
}

TEST(LoopbackCaptureConcurrency, RemovingTheBoundSinkRebindsToTheDefault) {
  PulseTestDaemon daemon({kTwoSinks[0]});
  ASSERT_TRUE(daemon.ready());
  const auto loaded = daemon.pactl({"load-module", "module-null-sink", null_sink_arguments(kTwoSinks[1])});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
  const std::string module = duv_test::trim_line(loaded.stdout_text);
  const auto player = play_tone(daemon, "out48", 48000);
  CaptureHarness capture(session_config(1, "out44"));
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 2, 10s));
  ASSERT_EQ(daemon.pactl({"unload-module", module}).exit_code, 0);
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate, 10s, [](const CapturedBlock& b) { return from_generation(b, 2); }))
      << capture.dump();
  capture.stop();
  const auto begin = capture.lines_with("WASAPI_HOT_REBIND_BEGIN:");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_NE(begin[0].text.find("old_device_id=\"out44\""), std::string::npos);
  const bool by_event = begin[0].text.find("reason=bound_device_removed") != std::string::npos;
  const bool by_error = begin[0].text.find("reason=GetNextPacketSize_invalidated") != std::string::npos ||
                        begin[0].text.find("reason=GetNextPacketSize_inner_invalidated") != std::string::npos;
  EXPECT_TRUE(by_event || by_error) << begin[0].text;
  EXPECT_EQ(capture.lines_with("new_device_id=\"out48\" source_generation_new=2").size(), 1u);
  expect_tone(duv_test::last_left_samples(capture.blocks(), kTargetRate / 2,
                                          [](const CapturedBlock& b) { return from_generation(b, 2); }),
              "after removal");
}

// The daemon goes away for good: invalidation, then attempts spaced by the
// back-off table, then the failure lines once the budget is spent.
TEST(LoopbackCaptureConcurrency, StoppedDaemonFailsAfterBackoffWithinBudget) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  WasapiCaptureConfig config = session_config();
  config.rebind_timeout_ms = 2000;
  CaptureHarness capture(config);
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s));
  const int64_t judged_from = duv_test::host_stall_clock_ns();
  daemon.stop();
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 15s));
  capture.stop();
  const int64_t judged_to = duv_test::host_stall_clock_ns();
  const std::string stalls = duv_test::host_stalls_text(judged_from, judged_to);
  const auto invalidated = capture.lines_with("duVUrav WASAPI_CAPTURE_INVALIDATED: api=GetNextPacketSize");
  ASSERT_FALSE(invalidated.empty());
  EXPECT_NE(invalidated[0].text.find(" action=hot_rebind"), std::string::npos);
  const auto attempts = capture.lines_with("WASAPI_HOT_REBIND_ATTEMPT: initial=false");
  const int expected_gap_ms[] = {100, 250, 500, 1000, 1000};
  // The budget runs on the monotonic clock, which a frozen host spends too:
  // every attempt due within what the host left of it is made (without a
  // stall, the five due within its 2 s).
  const int64_t budget_left_ms =
      config.rebind_timeout_ms - duv_test::host_stalled_ns(judged_from, judged_to) / 1'000'000;
  const int64_t attempt_due_at_ms[] = {0, 100, 350, 850, 1850};
  const auto due_attempts = static_cast<size_t>(
      std::ranges::count_if(attempt_due_at_ms, [&](int64_t due_at) { return due_at < budget_left_ms; }));
  ASSERT_GE(attempts.size(), due_attempts) << stalls;
  for (size_t i = 1; i < attempts.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].arrived - attempts[i - 1].arrived);
    // A back-off the host froze through ends late by as much as it stood still.
    const int64_t stalled_ms =
        duv_test::longest_host_stall_ns(stall_clock_ns(attempts[i - 1].arrived), stall_clock_ns(attempts[i].arrived)) /
        1'000'000;
    EXPECT_GE(gap.count(), expected_gap_ms[std::min<size_t>(i - 1, 4)] - 5) << "gap " << i;
    EXPECT_LT(gap.count(), expected_gap_ms[std::min<size_t>(i - 1, 4)] + 900 + stalled_ms)
        << "gap " << i << "; " << stalls << "; " << duv_test::host_load_text();
    EXPECT_NE(attempts[i].text.find("attempt=" + std::to_string(i + 1) + " "), std::string::npos);
    EXPECT_NE(attempts[i].text.find("activate_initialize_start_hr=0x88890010"), std::string::npos);
  }
  const auto failed =
      capture.lines_with("duVUrav WASAPI_HOT_REBIND_FAILED: attempts=" + std::to_string(attempts.size()));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text.find("last_hr=0x88890010 action=source_failed_no_rtsp_rebuild"), std::string::npos);
  const auto begin = capture.lines_with("WASAPI_HOT_REBIND_BEGIN:");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_LT(failed[0].arrived - begin[0].arrived,
            2000ms + 1000ms + 1000ms +
                std::chrono::nanoseconds(
                    duv_test::host_stalled_ns(stall_clock_ns(begin[0].arrived), stall_clock_ns(failed[0].arrived))))
      << stalls << "; " << duv_test::host_load_text();
  const WasapiCaptureResult result = capture.result();
  EXPECT_EQ(result.error, "WASAPI hot rebind failed 0x88890010");
  EXPECT_EQ(result.rebind_attempts, attempts.size());
  EXPECT_EQ(result.rebind_successes, 0u);
}

TEST(LoopbackCaptureConcurrency, StopDuringBackoffEndsQuietly) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  CaptureHarness capture(session_config());
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s));
  daemon.stop();
  ASSERT_TRUE(capture.wait_for_line("WASAPI_HOT_REBIND_ATTEMPT: initial=false attempt=2 ", 10s));
  // The stop waits on the capture thread and on this one, which polls for its end.
  duv_test::ThreadTimer timer({capture.thread_id(), duv_test::this_thread_id()});
  timer.start();
  capture.raise_stop();
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 5s));
  const duv_test::ThreadFigures stop = timer.end();
  EXPECT_TRUE(duv_test::stopped_within(stop, 1500ms, 250ms));
  std::cout << "[ measured ] stop during the rebind's back-off to the capture's end: " << duv_test::figures_text(stop)
            << "\n";
  capture.stop();
  EXPECT_TRUE(capture.lines_with("WASAPI_HOT_REBIND_FAILED").empty());
  EXPECT_TRUE(capture.result().error.empty()) << capture.result().error;
}

// The output is unloaded and another loaded under the same name at another
// rate (a reloaded module, a replaced device): the name is all the two share,
// the new sink has a clock of its own, so the device generation moves. It
// moves once: the stream's error re-binds to the new sink, and the old sink's
// removal, which the server may announce before or after that, does not take
// the capture off the new sink again. Three rounds, as the order varies.
TEST(LoopbackCaptureConcurrency, ANewSinkUnderTheOldNameIsAnotherOutput) {
  PulseTestDaemon daemon({});
  ASSERT_TRUE(daemon.ready());
  NullSinkSpec sink = kTwoSinks[1];
  auto loaded = daemon.pactl({"load-module", "module-null-sink", null_sink_arguments(sink)});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
  CaptureHarness capture(session_config(0, "out44"));
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s)) << capture.dump();
  constexpr uint64_t kRounds = 3;
  for (uint64_t round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(daemon.pactl({"unload-module", duv_test::trim_line(loaded.stdout_text)}).exit_code, 0);
    sink.rate = sink.rate == 44100 ? 48000 : 44100;
    loaded = daemon.pactl({"load-module", "module-null-sink", null_sink_arguments(sink)});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
    ASSERT_EQ(daemon.pactl({"set-default-sink", "out44"}).exit_code, 0);
    const uint64_t generation = round + 1;
    ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s, [&](const CapturedBlock& b) {
      return b.info.source_generation >= generation;
    })) << "round " << round << "\n" << capture.dump();
    // A second re-bind would follow the capture's taking the removal.
    ASSERT_TRUE(duv_test::wait_until(
        [&] { return capture.lines_with("event=device_removed").size() >= round; }, 10s))
        << "round " << round << "\n" << capture.dump();
    const auto removal_seen = capture.lines_with("event=device_removed").back().arrived;
    ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s, [&](const CapturedBlock& b) {
      return b.arrived > removal_seen;
    })) << "round " << round << "\n" << capture.dump();
    EXPECT_EQ(capture.lines_with("WASAPI_HOT_REBIND_BEGIN").size(), round) << capture.dump();
    EXPECT_EQ(capture.blocks().back().info.device_generation, generation) << "round " << round;
  }
  capture.stop();
  for (uint64_t generation = 2; generation <= kRounds + 1; ++generation) {
    EXPECT_EQ(capture.lines_with("old_device_id=\"out44\" new_device_id=\"out44\" source_generation_new=" +
                                 std::to_string(generation))
                  .size(),
              1u)
        << capture.dump();
  }
  const std::vector<CapturedBlock> blocks = capture.blocks();
  EXPECT_EQ(blocks.front().info.device_generation, 1u);
  EXPECT_EQ(blocks.back().info.source_generation, kRounds + 1);
  EXPECT_EQ(blocks.back().info.device_generation, kRounds + 1);
}

TEST(LoopbackCaptureConcurrency, BindsTheListedSinkByNameAfterTheListChanged) {
  PulseTestDaemon daemon({kTwoSinks[0]});
  ASSERT_TRUE(daemon.ready());
  const auto middle = daemon.pactl({"load-module", "module-null-sink", "sink_name=middle"});
  ASSERT_EQ(daemon.pactl({"load-module", "module-null-sink", null_sink_arguments(kTwoSinks[1])}).exit_code, 0);
  std::string error;
  const std::vector<WasapiEndpointEntry> listed = enumerate_wasapi_render_endpoints(error);
  ASSERT_EQ(listed.size(), 3u) << error;
  ASSERT_EQ(listed[2].endpoint_id, "out44");
  // The list changes between listing and Play: ordinal 2 no longer exists.
  ASSERT_EQ(daemon.pactl({"unload-module", duv_test::trim_line(middle.stdout_text)}).exit_code, 0);
  const auto player = play_tone(daemon, "out44", 44100);
  CaptureHarness capture(session_config(2, listed[2].endpoint_id));
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate, 10s));
  capture.stop();
  const auto attempt = capture.lines_with("WASAPI_HOT_REBIND_ATTEMPT: initial=true");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_NE(attempt[0].text.find("device_id=\"out44\""), std::string::npos) << attempt[0].text;
  EXPECT_NE(attempt[0].text.find("device_index=2"), std::string::npos);
  expect_tone(duv_test::last_left_samples(capture.blocks(), kTargetRate / 2), "named sink");
}

}  // namespace

namespace {

TEST(LoopbackCaptureConcurrency, InitialBindWithoutAnyOutputFailsAtOnce) {
  duv_test::PulseTestDaemon daemon({});
  ASSERT_TRUE(daemon.ready());
  std::string error;
  EXPECT_TRUE(enumerate_wasapi_render_endpoints(error).empty());
  EXPECT_TRUE(error.empty()) << error;
  CaptureHarness capture(session_config(3, "gone"));
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 10s));
  capture.stop();
  EXPECT_EQ(capture.result().error, "Initial WASAPI bind failed 0x80004005");
  EXPECT_EQ(capture.lines_with("WASAPI_HOT_REBIND_ATTEMPT: initial=true").size(), 1u);
  EXPECT_EQ(capture.lines_with("duVUrav WASAPI_HOT_REBIND_FAILED: attempts=1 elapsed_ms=").size(), 1u);
  EXPECT_EQ(capture.lines_with("last_hr=0x80004005 action=return_error").size(), 1u);
  EXPECT_EQ(capture.lines_with("duVUrav WASAPI_ENDPOINT_MONITOR: registered=true callback_enqueue_only=true").size(),
            1u);
  EXPECT_TRUE(capture.blocks().empty());
}

}  // namespace

namespace {

TEST(LoopbackCaptureConcurrency, InvalidationWithoutHotRebindEndsWithTheError) {
  PulseTestDaemon daemon({kTwoSinks[0]});
  ASSERT_TRUE(daemon.ready());
  const auto loaded = daemon.pactl({"load-module", "module-null-sink", null_sink_arguments(kTwoSinks[1])});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
  WasapiCaptureConfig config = session_config(1, "out44");
  config.hot_rebind = false;
  CaptureHarness capture(config);
  ASSERT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s));
  ASSERT_EQ(daemon.pactl({"unload-module", duv_test::trim_line(loaded.stdout_text)}).exit_code, 0);
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 10s)) << capture.dump();
  capture.stop();
  EXPECT_EQ(capture.result().error, "GetNextPacketSize failed 0x88890004");
  EXPECT_TRUE(capture.lines_with("WASAPI_HOT_REBIND_BEGIN").empty());
  EXPECT_TRUE(capture.lines_with("WASAPI_CAPTURE_INVALIDATED").empty());
}

TEST(LoopbackCaptureConcurrency, SinkRefusingTheFirstBlockEndsCleanly) {
  PulseTestDaemon daemon(kTwoSinks);
  ASSERT_TRUE(daemon.ready());
  CaptureHarness capture(session_config(), [](auto&, auto, auto, const auto&) { return false; });
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 10s));
  capture.stop();
  EXPECT_EQ(capture.blocks().size(), 1u);
  EXPECT_EQ(capture.result().callbacks, 0u);
  EXPECT_TRUE(capture.result().error.empty()) << capture.result().error;
}

}  // namespace

namespace {

// The test's sound server waits out a starved test's set-up: beside a CPU hog
// on every core a ThreadSanitizer build took 13 s from the daemon's start to
// its first player (writing a two-minute tone), and a daemon that had ended
// itself meanwhile left the capture with nothing to bind. Left without a
// client for 15 s, it still answers and plays.
TEST(LoopbackCaptureConcurrency, TheTestsSoundServerWaitsOutASlowSetUp) {
  PulseTestDaemon daemon({kTwoSinks[1]});
  ASSERT_TRUE(daemon.ready());
  std::this_thread::sleep_for(15s);
  const duv_test::ChildResult info = daemon.pactl({"info"});
  EXPECT_EQ(info.exit_code, 0) << info.stderr_text << info.deadline_note;
  const auto player = play_tone(daemon, kTwoSinks[1].name, kTwoSinks[1].rate);
  CaptureHarness capture(session_config(0, kTwoSinks[1].name));
  EXPECT_TRUE(capture.wait_for_frames(kTargetRate / 4, 10s)) << capture.dump();
  capture.stop();
}

}  // namespace
