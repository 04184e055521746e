// The source-stage bridge on a stepped clock: a capture-like source delivers
// 352-frame blocks the moment each is complete, on the same clock or on a
// device clock a few hundred ppm off, and stalls are injected into the
// bridge's waits (a busy machine waking it late). The handle's threads are
// held; the test takes what the bridge pushed itself, and may read it
// through a live cache on the sender's packet clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/audio_worker_config.h"
#include "pipeline/source_stage_bridge.h"
#include "support/pipeline_fixture.h"

namespace {

constexpr int64_t kStartNs = 5'000'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr uint64_t kBlock = 352;

struct Stall {
  int64_t at_ns;
  int64_t length_ns;
};

struct Delivery {
  int64_t at_ns;
  uint64_t first_frame;
  uint64_t frames;
  uint64_t entered_us;
  int64_t captured_us;
};

// Frames the source had delivered and the bridge had pushed at one instant.
struct Sample {
  int64_t at_ns;
  uint64_t submitted;
  uint64_t delivered;
};

// A handle bound to a sink nobody reads, with its threads held.
struct HeldBridgeHandle {
  pipeline_test::UdpSink sink;
  StreamHandle handle;
  HeldBridgeHandle() {
    configure_stream_data_path(handle, pipeline_test::loopback_settings(sink.port));
    pipeline_test::hold_threads(handle);
  }
};

struct SteppedRun {
  SteppedRun(SourceReservoir& r, StreamHandle& h) : reservoir(r), handle(h) {}
  SourceReservoir& reservoir;
  StreamHandle& handle;
  std::vector<Stall> stalls;
  int64_t source_end_ns = 0;
  double device_ppm = 0.0;  // how fast the source's clock runs against the bridge's
  Stall source_pause{0, 0};  // the source delivers nothing for a while, then goes on
  bool device_stamps = false;  // the source gives each block its device's time, like a capture
  // When set, what the bridge pushes feeds this cache, read one packet per
  // 352 frames of the sender's clock from its first packet on.
  DdrCache* cache = nullptr;
  int64_t next_pull_ns = kStartNs;
  bool pulling = false;
  uint64_t fed = 0;
  std::vector<int16_t> packet;
  int64_t now = kStartNs;
  size_t next_stall = 0;
  uint64_t submitted = 0;
  uint64_t delivered = 0;
  std::vector<Delivery> deliveries;
  std::vector<Sample> before_stalls;
  std::vector<int64_t> wait_starts;  // every wait of the bridge, of either kind

  void take_pushed_blocks() {
    std::lock_guard<std::mutex> lock(handle.mutex);
    for (size_t i = 0; i < handle.pcm_queue.size(); ++i) {
      const PcmBlockInfo& info = handle.pcm_block_infos[i];
      const uint64_t frames = handle.pcm_queue[i].size() / 2;
      deliveries.push_back(Delivery{now, info.source_frame_index, frames, info.timestamp_us, info.captured_us});
      delivered += frames;
      if (cache != nullptr) feed_ddr_cache(*cache, handle.pcm_queue[i], info, now / 1000);
    }
    handle.pcm_queue.clear();
    handle.pcm_block_infos.clear();
    handle.pcm_queue_frames = 0;
  }
  // Packets the sender's clock asked for by now; before the cache's startup
  // gate opens the worker tries again every millisecond, and its first
  // production fills the sender's queue to its refill target at once.
  void pull_packets(const std::function<void()>& on_packet) {
    while (cache != nullptr && next_pull_ns <= now) {
      const bool first = !pulling;
      const uint64_t wanted = first ? refill_target : 1;
      for (uint64_t k = 0; k < wanted && pull_ddr_packet_frames(*cache, packet, false, now / 1000); ++k) {
        pulling = true;
        on_packet();
      }
      next_pull_ns += pulling ? media_frames_to_ns(kBlock) : 1'000'000;
    }
  }
  uint64_t refill_target = 1;
  std::function<void()> on_packet = [] {};
  int64_t device_time_ns(uint64_t frames) const {
    const int64_t at =
        kStartNs + static_cast<int64_t>(static_cast<double>(media_frames_to_ns(frames)) / (1.0 + device_ppm * 1e-6));
    return at > source_pause.at_ns ? at + source_pause.length_ns : at;
  }
  void run_source() {
    while (device_time_ns(submitted + kBlock) <= std::min(now, source_end_ns)) {
      if (device_stamps) {
        submit_captured_pcm_to_reservoir(reservoir, pipeline_test::tone_block(submitted, kBlock),
                                         device_time_ns(submitted) / 1000);
      } else {
        submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(submitted, kBlock));
      }
      submitted += kBlock;
    }
    if (now >= source_end_ns) reservoir.producer_done.store(true);
  }
  void wait_until(int64_t deadline_ns) {
    wait_starts.push_back(now);
    take_pushed_blocks();
    int64_t wake = std::max(now, deadline_ns);
    if (next_stall < stalls.size() && stalls[next_stall].at_ns <= wake) {
      now = std::max(now, stalls[next_stall].at_ns);
      run_source();
      before_stalls.push_back(Sample{now, submitted, delivered});
      wake = std::max(wake, now + stalls[next_stall].length_ns);
      ++next_stall;
    }
    now = wake;
    run_source();
    pull_packets(on_packet);
  }
  // Until the source's next block or its end, which is what moves the
  // reservoir's input count.
  void wait_for_input() { wait_until(std::min(device_time_ns(submitted + kBlock), source_end_ns)); }
  BridgeClock clock() {
    return BridgeClock{[this] { return now; }, [this](int64_t deadline, const StopFlag&) { wait_until(deadline); },
                       [this](SourceReservoir&, uint32_t, const StopFlag&) { wait_for_input(); }};
  }
};

}  // namespace

// Every 2.5 s the bridge wakes up to 800 ms late. Between any two moments
// ten seconds or more apart it still delivers the source's frames within
// 0.1 %, its lag behind the source is back to a block before the next stall,
// and each block carries the time its first frame entered the reservoir, so
// the live cache's source age sees what waited there.
TEST(BridgeSchedule, StallsAreWonBackSoTheSourcesFramesAllArriveAndTheLagReturns) {
  HeldBridgeHandle held;
  SourceReservoir reservoir;
  SteppedRun run(reservoir, held.handle);
  run.source_end_ns = kStartNs + 60 * kSecondNs;
  const int64_t lengths_ms[] = {30, 120, 300, 60, 800, 9, 250};
  for (int k = 1; k * 2500 < 58000; ++k) {
    run.stalls.push_back(Stall{kStartNs + k * 2500 * 1'000'000LL, lengths_ms[k % 7] * 1'000'000LL});
  }
  StopFlag stop;
  run_graph_source_stage_bridge(reservoir, held.handle, 352, 0, stop, run.clock());
  run.take_pushed_blocks();

  EXPECT_EQ(run.delivered, run.submitted);
  ASSERT_EQ(run.before_stalls.size(), run.stalls.size());
  // Before each stall the bridge is back on time: behind the source by a
  // block at most.
  uint64_t worst_lag = 0;
  int64_t worst_lag_at = 0;
  for (const Sample& s : run.before_stalls) {
    if (s.submitted - s.delivered > worst_lag) worst_lag = s.submitted - s.delivered, worst_lag_at = s.at_ns;
  }
  EXPECT_LE(worst_lag, kBlock) << "behind the source by " << worst_lag << " frames before the stall at "
                               << (worst_lag_at - kStartNs) / 1000000 << " ms";
  // Between any two of those moments ten seconds or more apart it moved the
  // source's frames within 0.1 %.
  double worst_ratio = 1.0;
  std::string worst_window;
  for (size_t i = 0; i < run.before_stalls.size(); ++i) {
    for (size_t j = i + 1; j < run.before_stalls.size(); ++j) {
      const Sample& a = run.before_stalls[i];
      const Sample& b = run.before_stalls[j];
      if (b.at_ns - a.at_ns < 10 * kSecondNs) continue;
      const double ratio = static_cast<double>(b.delivered - a.delivered) / static_cast<double>(b.submitted - a.submitted);
      if (std::abs(ratio - 1.0) <= std::abs(worst_ratio - 1.0)) continue;
      worst_ratio = ratio;
      worst_window = std::to_string((a.at_ns - kStartNs) / 1000000) + " ms to " +
                     std::to_string((b.at_ns - kStartNs) / 1000000) + " ms";
    }
  }
  EXPECT_NEAR(worst_ratio, 1.0, 0.001) << "bridged over source frames from " << worst_window;
  // Stalls are won back at once, in bursts of at most a second of audio; each
  // block's first frame was complete at the start plus its media time and
  // entered the reservoir with its block.
  uint64_t burst = 0, largest_burst = 0;
  double worst_age_error_us = 0.0;
  uint64_t worst_age_frame = 0;
  for (size_t i = 0; i < run.deliveries.size(); ++i) {
    const Delivery& d = run.deliveries[i];
    burst = (i > 0 && run.deliveries[i - 1].at_ns == d.at_ns ? burst : 0) + d.frames;
    largest_burst = std::max(largest_burst, burst);
    const double captured_us = static_cast<double>((kStartNs + media_frames_to_ns(d.first_frame)) / 1000);
    const double error_us = std::abs(static_cast<double>(d.entered_us) - captured_us);
    if (error_us > worst_age_error_us) worst_age_error_us = error_us, worst_age_frame = d.first_frame;
  }
  EXPECT_GT(largest_burst, 30 * kBlock) << "the 800 ms stall was not won back in one go";
  EXPECT_LE(largest_burst, 44100 + kBlock);
  EXPECT_LE(worst_age_error_us, 8000.0) << "the block at frame " << worst_age_frame
                                        << " was stamped this far from when it entered the reservoir";
}

// A capture device that gives each block its own clock's time, on the
// system clock or 300 ppm off it, while the bridge wakes up to 800 ms late:
// every block the bridge pushes carries the device's time of its first
// frame, however long it waited in the reservoir (the time the reservoir's
// level gives is off by milliseconds), and a source without such times
// gives none.
TEST(BridgeSchedule, EachBlockCarriesItsDevicesTimeHoweverLateTheBridgeReads) {
  struct DeviceCase {
    double ppm;
    bool stamps;
    double most_error_us;  // whole microseconds twice; the frames a stall leaves waiting count at 44100 a second
  };
  for (const DeviceCase& c : {DeviceCase{0.0, true, 2.0}, DeviceCase{300.0, true, 300.0},
                              DeviceCase{-300.0, true, 300.0}, DeviceCase{0.0, false, 0.0}}) {
    HeldBridgeHandle held;
    held.handle.packet_refill_source_kind = 2;
    SourceReservoir reservoir;
    SteppedRun run(reservoir, held.handle);
    run.device_ppm = c.ppm;
    run.device_stamps = c.stamps;
    run.source_end_ns = kStartNs + 10 * kSecondNs;
    for (const int64_t ms : {2500, 5000, 7500}) run.stalls.push_back(Stall{kStartNs + ms * 1'000'000LL, 800'000'000});
    StopFlag stop;
    run_graph_source_stage_bridge(reservoir, held.handle, 352, 0, stop, run.clock());
    run.take_pushed_blocks();

    ASSERT_EQ(run.delivered, run.submitted);
    double worst_error_us = 0.0;
    uint64_t worst_frame = 0;
    for (const Delivery& d : run.deliveries) {
      const double device_us = c.stamps ? static_cast<double>(run.device_time_ns(d.first_frame)) / 1000.0 : 0.0;
      const double error_us = std::abs(static_cast<double>(d.captured_us) - device_us);
      if (error_us > worst_error_us) worst_error_us = error_us, worst_frame = d.first_frame;
    }
    EXPECT_LE(worst_error_us, c.most_error_us)
        << c.ppm << " ppm, stamps " << c.stamps << ": the block at frame " << worst_frame
        << " carried a device time this far off";
  }
}

// A capture's bridge stalled beyond the second it wins back: the lateness it
// gave up waits in the reservoir, and goes on at once once the schedule is on
// time again, so the live cache sees one step rather than a device running
// 0.28 % fast for minutes; a shorter stall is won back as before.
TEST(BridgeSchedule, ACapturesBacklogBeyondTheSecondWonBackGoesOnAtOnce) {
  for (const int64_t stall_ms : {1600, 700}) {
    HeldBridgeHandle held;
    StreamHandle& h = held.handle;
    h.packet_refill_source_kind = 2;
    SourceReservoir reservoir;
    SteppedRun run(reservoir, h);
    run.source_end_ns = kStartNs + 8 * kSecondNs;
    const int64_t stall_end_ns = kStartNs + 3 * kSecondNs + stall_ms * 1'000'000;
    run.stalls.push_back(Stall{kStartNs + 3 * kSecondNs, stall_ms * 1'000'000});
    StopFlag stop;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop, run.clock());
    // Behind the device 100 ms after the stall and at the end.
    const auto lag_at = [&run](int64_t at_ns) {
      uint64_t delivered = 0;
      for (const Delivery& d : run.deliveries) delivered += d.at_ns <= at_ns ? d.frames : 0;
      const uint64_t made = static_cast<uint64_t>((at_ns - kStartNs) / 1000 * 441 / 10000) / kBlock * kBlock;
      return static_cast<int64_t>(made) - static_cast<int64_t>(delivered);
    };
    EXPECT_LE(lag_at(stall_end_ns + 100'000'000), static_cast<int64_t>(3 * kBlock)) << "stall " << stall_ms << " ms";
    EXPECT_LE(lag_at(kStartNs + 7 * kSecondNs), static_cast<int64_t>(3 * kBlock)) << "stall " << stall_ms << " ms";
  }
}

// A source that delivers nothing for half a second (a paused device, a slow
// disk): the bridge sleeps through the gap in a wait or two instead of
// looking every millisecond, takes the first block after it the moment it
// arrives, and then wins the gap back on its schedule.
TEST(BridgeSchedule, AnEmptyReservoirIsSleptThroughUntilTheSourceDeliversAgain) {
  HeldBridgeHandle held;
  SourceReservoir reservoir;
  SteppedRun run(reservoir, held.handle);
  run.source_end_ns = kStartNs + 3 * kSecondNs;
  run.source_pause = Stall{kStartNs + kSecondNs, kSecondNs / 2};
  StopFlag stop;
  run_graph_source_stage_bridge(reservoir, held.handle, 352, 0, stop, run.clock());
  run.take_pushed_blocks();

  const int64_t pause_end_ns = run.source_pause.at_ns + run.source_pause.length_ns;
  const auto waits_in_pause = std::count_if(run.wait_starts.begin(), run.wait_starts.end(), [&](int64_t at) {
    return at > run.source_pause.at_ns && at < pause_end_ns;
  });
  EXPECT_LE(waits_in_pause, 2) << "the bridge woke this often while the reservoir stayed empty for 500 ms";
  const auto after = std::find_if(run.deliveries.begin(), run.deliveries.end(),
                                  [&](const Delivery& d) { return d.at_ns >= pause_end_ns; });
  ASSERT_NE(after, run.deliveries.end());
  EXPECT_EQ(after->at_ns, run.device_time_ns(after->first_frame + kBlock))
      << "the first block after the pause waited in the reservoir";
  EXPECT_EQ(run.delivered, run.submitted);
}

// The schedule's arithmetic: anchored at the first block, exact at 44100
// frames per second (no rounding that adds up), late blocks due at once, and
// a lag longer than a second forgiven beyond that second.
TEST(BridgeSchedule, DeadlinesFollowTheMediaClockExactlyAndForgiveOnlyBeyondASecond) {
  BridgeSchedule s;
  EXPECT_EQ(advance_bridge_schedule(s, 352, kStartNs), kStartNs + 7'981'859);
  for (int k = 1; k < 44100; ++k) (void)advance_bridge_schedule(s, 352, kStartNs);
  EXPECT_EQ(s.frames, 44100u * 352u);
  EXPECT_EQ(advance_bridge_schedule(s, 0, kStartNs), kStartNs + 352 * kSecondNs);
  // Woken 300 ms after the next deadline: the next block is already due.
  const int64_t late = kStartNs + 352 * kSecondNs + 300'000'000;
  EXPECT_EQ(advance_bridge_schedule(s, 352, late), kStartNs + 352 * kSecondNs + 7'981'859);
  // Three seconds late: due one second ago, and the anchor moved by two.
  const int64_t very_late = late + 3 * kSecondNs;
  EXPECT_EQ(advance_bridge_schedule(s, 352, very_late), very_late - kSecondNs);
  EXPECT_NEAR(static_cast<double>(advance_bridge_schedule(s, 352, very_late)),
              static_cast<double>(very_late - kSecondNs + 7'981'859), 1.0);
}

// A loopback capture whose device runs 300 or 500 ppm fast or slow against
// the system clock, over two simulated minutes: what waits between the device and
// the wire (reservoir and live cache) stays bounded once settled, and the
// rate control follows the device, so after the first 30 s the pitch (read
// ratio against the device's rate) is within 0.02 % on average.
class CaptureDeviceDrift : public testing::TestWithParam<double> {};

TEST_P(CaptureDeviceDrift, BacklogStaysBoundedAndThePitchFollowsTheDevice) {
  const double ppm = GetParam();
  HeldBridgeHandle held;
  StreamHandle& h = held.handle;
  h.packet_refill_source_kind = 2;
  const AudioWorkerConfig config = read_audio_worker_config(2, DdrGovernorSettings{}, 0);
  DdrCache cache = make_ddr_cache(config);
  SourceReservoir reservoir;
  SteppedRun run(reservoir, h);
  run.device_ppm = ppm;
  run.cache = &cache;
  run.refill_target = config.refill_target;
  run.source_end_ns = kStartNs + 120 * kSecondNs;
  // Per 2 s window of packets: the mean read ratio and the largest backlog.
  constexpr uint64_t kWindowPackets = 2 * 44100 / 352;
  std::vector<double> ratio_sums(1, 0.0);
  std::vector<uint64_t> backlogs(1, 0);
  uint64_t packets = 0;
  run.on_packet = [&] {
    uint64_t reservoir_frames = 0;
    {
      std::lock_guard<std::mutex> lock(reservoir.mutex);
      reservoir_frames = hanoi_core_frames(reservoir.core) + adaptive_fifo_frames(reservoir.fifo);
    }
    ratio_sums.back() += cache.ratio;
    backlogs.back() = std::max(backlogs.back(), reservoir_frames + ddr_cached_frames(cache));
    if (++packets % kWindowPackets != 0) return;
    ratio_sums.push_back(0.0);
    backlogs.push_back(0);
  };
  StopFlag stop;
  run_graph_source_stage_bridge(reservoir, h, 352, 0, stop, run.clock());
  ratio_sums.pop_back();
  backlogs.pop_back();
  ASSERT_GE(ratio_sums.size(), 55u);

  const size_t settled = 15;  // windows: the first 30 s
  std::string trace;
  double lowest = 1.0, highest = -1.0, sum = 0.0;
  for (size_t w = settled; w < ratio_sums.size(); ++w) {
    const double pitch = ratio_sums[w] / static_cast<double>(kWindowPackets) / (1.0 + ppm * 1e-6) - 1.0;
    lowest = std::min(lowest, pitch);
    highest = std::max(highest, pitch);
    sum += pitch;
    trace += " " + std::to_string(2 * w) + "s=" + std::to_string(std::lround(pitch * 1e6)) + "ppm/" +
             std::to_string(backlogs[w]);
  }
  const uint64_t early = *std::max_element(backlogs.begin() + settled, backlogs.begin() + settled + 5);
  const uint64_t worst = *std::max_element(backlogs.begin() + settled, backlogs.end());
  EXPECT_LE(worst, early + 2 * kBlock) << "the backlog grew:" << trace;
  EXPECT_LE(worst, cache.target_frames + 6 * kBlock) << trace;
  const double mean = sum / static_cast<double>(ratio_sums.size() - settled);
  EXPECT_LE(std::abs(mean), 0.0002) << "pitch off the device, per window (ppm/backlog frames):" << trace;
  std::cout << "[ drift    ] windows " << lowest * 1e6 << ".." << highest * 1e6 << " ppm, mean " << mean * 1e6
            << " ppm, backlog " << early << ".." << worst << " frames" << std::endl;
}

// Through the reservoir a device off the clock reaches the cache in whole
// blocks, one more (or fewer) every half minute or so, while the start's own
// backlog drains through the queues over the first seconds: neither may keep
// the line from finding the device's rate.
INSTANTIATE_TEST_SUITE_P(Devices, CaptureDeviceDrift, testing::Values(300.0, -300.0, 500.0, -500.0),
                         [](const auto& info) {
                           const std::string by = std::to_string(std::lround(std::fabs(info.param)));
                           return (info.param > 0 ? std::string("fast") : std::string("slow")) + by;
                         });
