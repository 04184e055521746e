// The live cache and its rate control driven by a simulated capture device
// whose clock differs from the sender's, on a simulated clock: blocks of a
// 1 kHz tone arrive every 10 ms of device time, or, like a sound server
// starved of the processor, held back for 40-200 ms now and then and then
// handed over at once; the sender takes one packet every 352 frames of its
// own time (catching up when it had to wait), the worker refills the sender's
// queue as it does. What comes out is judged by an FFT and a zero-crossing
// count that share nothing with the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/audio_worker_config.h"
#include "pipeline/ddr_cache.h"
#include "support/spectrum.h"

namespace {

constexpr double kRate = 44100.0;
constexpr double kToneHz = 1000.0;
constexpr double kAmplitude = 0.5;
constexpr uint64_t kBlockFrames = 441;
// The bridge's blocks: 352 frames, which a one-second count sees as 44,000
// or 44,352 frames.
constexpr uint64_t kBridgeBlockFrames = 352;
constexpr double kStepPerPacket = 50e-6 * 352.0 / kRate;

// A stall shorter than the second the sender waits for, after which
// everything held back catches up at once.
enum class PitchStall {
  None,
  Sender,   // the sender takes nothing; the worker and the device run on
  Process,  // the sender and the worker stop; the device's frames wait upstream
  // The device's frames wait upstream (a starved bridge) but for a block let
  // through every 30 ms; the worker and the sender run on and fall behind.
  Upstream,
};
// After an upstream hold the starved bridge passes the backlog on at most
// this fast (ten times real time), so the worker's catch-up meets a cache
// that runs dry while the rest waits upstream.
constexpr uint64_t kUpstreamCatchUpBlocksPerMs = 1;

struct PitchCase {
  const char* name;
  uint32_t source_kind;  // 2 loopback capture, 3 tone
  bool governed;
  double device_ppm;  // how much faster the device's clock runs than the sender's
  double seconds;
  bool bursty;
  // From then on every 2 s is judged at pitch. A device hundreds of ppm off
  // drifts the level for the half minute the rate loop needs to tell its
  // rate, and the loop wins that back over the next minute or so with the
  // pitch off by up to a few hundred ppm: such a device is judged after that.
  double settled_seconds;
  PitchStall stall = PitchStall::None;
  double stall_at = -1.0;
  double stall_seconds = 0.0;
  uint64_t block_frames = kBlockFrames;
  // Each block reaches the cache up to this late (a thread's wake-up), in order.
  int64_t arrival_jitter_ms = 0;
  // The path's own delay swings up to this far and back every
  // kLatencyWanderSeconds (a sound server and a bridge that settle on a
  // different latency now and then): even the earliest arrivals move by
  // tens of frames within seconds.
  int64_t latency_wander_ms = 0;
  // The path's own delay shrinks by this much, evenly over
  // kLatencyDriftSeconds from kLatencyDriftFrom on, and stays there (a sound
  // server that settles on rendering further ahead): the earliest arrivals
  // lead by more and more for tens of seconds, as straight as a rate's.
  int64_t latency_drift_ms = 0;
};
constexpr double kLatencyWanderSeconds = 8.0;
constexpr double kLatencyDriftFrom = 5.0;
constexpr double kLatencyDriftSeconds = 15.0;

// How late the path's wandering delay holds a block due at `seconds`.
int64_t wandering_delay_ms(const PitchCase& p, double seconds) {
  const double phase = std::fmod(seconds, kLatencyWanderSeconds) / kLatencyWanderSeconds;
  return std::lround(static_cast<double>(p.latency_wander_ms) * (1.0 - std::fabs(2.0 * phase - 1.0)));
}

// How late the path's drifting delay holds a block due at `seconds`.
int64_t drifting_delay_ms(const PitchCase& p, double seconds) {
  const double done = std::clamp((seconds - kLatencyDriftFrom) / kLatencyDriftSeconds, 0.0, 1.0);
  return std::lround(static_cast<double>(p.latency_drift_ms) * (1.0 - done));
}

// The ratio is judged from this many seconds on (or from `settled_seconds`
// when later): within this much of the device's rate.
constexpr double kRatioJudgedFromSeconds = 5.0;
constexpr double kRatioPpm = 20.0;
// Every 2 s window of the tone once settled.
constexpr double kWindowPpm = 50.0;

// The 2 s windows are judged again this long after a stall ends.
constexpr double kStallRecoverySeconds = 4.0;

struct SimulatedRun {
  std::vector<double> left;     // output, -1..1
  std::vector<double> ratios;   // after every pull
  std::vector<double> pull_at;  // sender time of every pull, seconds
  std::vector<uint64_t> levels;  // cached frames after every pull
  uint64_t trims = 0;
  uint64_t refused_in_time = 0;  // pulls refused while the device held nothing back
  uint64_t gaps = 0;
};

// The device's delivery: in time, or held back from `held_from` until
// `release_at` (seconds), the next gap starting a while after that.
struct BurstPlan {
  uint32_t seed = 12345;
  double held_from = -1.0, release_at = -1.0;
  uint32_t next(uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  }
  void plan_after(double t) {
    held_from = t + 0.15 + 0.001 * next(600);
    release_at = held_from + 0.04 + 0.001 * next(161);
  }
  bool holding(double t) const { return t >= held_from && t < release_at; }
};

SimulatedRun simulate(const PitchCase& p) {
  const DdrGovernorSettings governor =
      p.governed ? DdrGovernorSettings{true, false, 2816, 4224, 5632, 11025} : DdrGovernorSettings{};
  const AudioWorkerConfig config = read_audio_worker_config(p.source_kind, governor, 1);
  DdrCache cache = make_ddr_cache(config);
  const double device_rate = kRate * (1.0 + p.device_ppm * 1e-6);
  SimulatedRun run;
  uint64_t device_frames = 0;
  uint64_t queued = 0;
  double next_send = -1.0;
  std::vector<int16_t> packet;
  BurstPlan bursts;
  bursts.plan_after(1.0);
  BurstPlan jitter;
  int64_t arrival_ms = -1;  // when the due block arrives, once drawn
  for (int64_t ms = 0; ms < static_cast<int64_t>(p.seconds * 1000); ++ms) {
    const double now = static_cast<double>(ms) / 1000.0;
    const int64_t now_us = 1000000 + ms * 1000;
    if (p.bursty && now >= bursts.release_at) {
      bursts.plan_after(now);
      ++run.gaps;
    }
    const bool stalled = now >= p.stall_at && now < p.stall_at + p.stall_seconds;
    const bool upstream_held = stalled && (p.stall == PitchStall::Process || p.stall == PitchStall::Upstream);
    const bool holding = (p.bursty && bursts.holding(now)) || upstream_held;
    const bool dribble = stalled && p.stall == PitchStall::Upstream && ms % 30 == 0;
    uint64_t most_blocks = p.stall == PitchStall::None ? UINT64_MAX : kUpstreamCatchUpBlocksPerMs;
    const uint64_t block_frames = p.block_frames;
    for (bool let_one = dribble; (!holding || std::exchange(let_one, false)) && most_blocks-- > 0 &&
                                 static_cast<double>(device_frames + block_frames) <= now * device_rate;) {
      if (p.arrival_jitter_ms > 0 || p.latency_wander_ms > 0 || p.latency_drift_ms > 0) {
        // A due block arrives a random few milliseconds late, the next after it.
        if (arrival_ms < 0) {
          arrival_ms = ms + wandering_delay_ms(p, now) + drifting_delay_ms(p, now) +
                       (p.arrival_jitter_ms > 0 ? jitter.next(static_cast<uint32_t>(p.arrival_jitter_ms) + 1) : 0);
        }
        if (arrival_ms > ms) break;
        arrival_ms = -1;
      }
      PcmBlock block(2 * block_frames);
      for (uint64_t i = 0; i < block_frames; ++i) {
        const double t = static_cast<double>(device_frames + i) / device_rate;
        block[2 * i] = block[2 * i + 1] =
            static_cast<int16_t>(std::lround(32767.0 * kAmplitude * std::sin(2.0 * M_PI * kToneHz * t)));
      }
      feed_ddr_cache(cache, block,
                     PcmBlockInfo{device_frames, static_cast<uint32_t>(block_frames), static_cast<uint64_t>(now_us),
                                  true, true},
                     now_us);
      device_frames += block_frames;
    }
    // The starved bridge still passing a stall's backlog on.
    const bool upstream_behind = static_cast<double>(device_frames + 2 * kBlockFrames) <= now * device_rate;
    while (!(stalled && (p.stall == PitchStall::Sender || p.stall == PitchStall::Process)) && next_send >= 0.0 && queued > 0 && next_send <= now) {
      --queued;
      next_send += 352.0 / kRate;
    }
    if (stalled && p.stall == PitchStall::Process) continue;
    for (uint64_t made = 0; queued < config.refill_target && made < config.refill_max_per_wake; ++made) {
      if (!pull_ddr_packet_frames(cache, packet, false, now_us)) {
        if (next_send >= 0.0 && !holding && !upstream_behind) ++run.refused_in_time;
        break;
      }
      if (next_send < 0.0) next_send = now;
      ++queued;
      for (size_t i = 0; i < packet.size(); i += 2) run.left.push_back(packet[i] / 32768.0);
      run.ratios.push_back(cache.ratio);
      run.pull_at.push_back(now);
      run.levels.push_back(ddr_cached_frames(cache));
    }
  }
  run.trims = cache.trim_events;
  return run;
}

class LiveCachePitchTest : public testing::TestWithParam<PitchCase> {};

TEST_P(LiveCachePitchTest, StartsAtPitchMovesSmoothlyAndStaysClean) {
  const PitchCase& p = GetParam();
  const SimulatedRun run = simulate(p);
  ASSERT_GT(run.ratios.size(), 1000u);
  const double at_pitch = 1.0 + p.device_ppm * 1e-6;
  // From the first packet on: within 0.2% of pitch, never a step faster than 50 ppm per second.
  for (size_t k = 0; k < run.ratios.size(); ++k) {
    ASSERT_NEAR(run.ratios[k] / at_pitch, 1.0, 0.002) << "packet " << k << " at " << run.pull_at[k] << " s";
    if (k > 0) {
      ASSERT_LE(std::fabs(run.ratios[k] - run.ratios[k - 1]), kStepPerPacket * 1.000001) << "packet " << k;
    }
  }
  EXPECT_EQ(run.trims, 0u);
  // Bursts are waited out, never answered by a cache run dry or a growing backlog.
  EXPECT_EQ(run.refused_in_time, 0u);
  if (p.bursty) {
    EXPECT_GT(run.gaps, p.seconds);
  }
  const auto settled = std::find_if(run.pull_at.begin(), run.pull_at.end(),
                                    [&p](double t) { return t >= p.settled_seconds; }) - run.pull_at.begin();
  // A stall's own backlog and the few seconds after it are judged by the
  // whole run's pitch alone.
  const auto recovering = [&p](double t) {
    return p.stall_at >= 0.0 && t >= p.stall_at && t < p.stall_at + p.stall_seconds + kStallRecoverySeconds;
  };
  uint64_t most = 0;
  for (size_t k = static_cast<size_t>(settled); k < run.levels.size(); ++k) {
    if (!recovering(run.pull_at[k])) most = std::max(most, run.levels[k]);
  }
  EXPECT_LE(most, 2816u + static_cast<uint64_t>(0.2 * kRate) + kBlockFrames);
  // The ratio holds the device's rate once settled: its lowest and highest
  // against it, and a trace of a point every five seconds for the message.
  const double ratio_from = std::max(kRatioJudgedFromSeconds, p.settled_seconds);
  double lowest_ppm = 1e9, highest_ppm = -1e9;
  std::string trace;
  for (size_t k = 0; k < run.ratios.size(); ++k) {
    const double off_ppm = (run.ratios[k] / at_pitch - 1.0) * 1e6;
    if (k % 625 == 0) trace += " " + std::to_string(static_cast<int>(run.pull_at[k])) + "s:" + std::to_string(off_ppm).substr(0, 6);
    if (run.pull_at[k] < ratio_from || recovering(run.pull_at[k])) continue;
    lowest_ppm = std::min(lowest_ppm, off_ppm);
    highest_ppm = std::max(highest_ppm, off_ppm);
  }
  EXPECT_GE(lowest_ppm, -kRatioPpm) << "ratio against the device's rate (ppm):" << trace;
  EXPECT_LE(highest_ppm, kRatioPpm) << "ratio against the device's rate (ppm):" << trace;
  // Every 2 s once settled: the tone at its pitch within 50 ppm; so is the
  // whole run from then on.
  const size_t window = static_cast<size_t>(2 * kRate);
  std::string pitches;
  double worst = kToneHz;
  for (size_t from = static_cast<size_t>(settled) * 352; from + window <= run.left.size(); from += window) {
    const std::vector<double> part(run.left.begin() + static_cast<std::ptrdiff_t>(from),
                                   run.left.begin() + static_cast<std::ptrdiff_t>(from + window));
    const double hz = duv_test::zero_crossing_frequency(part, 44100);
    pitches += " " + std::to_string(hz).substr(0, 8);
    if (recovering(run.pull_at[from / 352]) || recovering(run.pull_at[(from + window) / 352 - 1])) {
      pitches += "(stall)";
      continue;
    }
    if (std::fabs(hz - kToneHz) > std::fabs(worst - kToneHz)) worst = hz;
  }
  EXPECT_NEAR(worst, kToneHz, kToneHz * kWindowPpm * 1e-6) << "2 s windows (Hz):" << pitches;
  const std::vector<double> settled_part(run.left.begin() + static_cast<std::ptrdiff_t>(settled * 352),
                                         run.left.end());
  const double whole = duv_test::zero_crossing_frequency(settled_part, 44100);
  EXPECT_NEAR(whole, kToneHz, kToneHz * kWindowPpm * 1e-6) << "2 s windows (Hz):" << pitches;
  // The last six seconds: nothing but the tone above -90 dBFS.
  const std::vector<double> tail(run.left.end() - static_cast<std::ptrdiff_t>(6 * kRate), run.left.end());
  const duv_test::SpurReport spurs = duv_test::measure_spurs(tail, 44100, kToneHz, 30.0);
  EXPECT_NEAR(spurs.tone_dbfs, 20.0 * std::log10(kAmplitude), 0.5);
  EXPECT_LT(spurs.worst_dbfs, -90.0) << "at " << spurs.worst_hz << " Hz";
  std::printf("[ pitch    ] %s: from %.0f s %.4f Hz, worst 2 s window %.4f Hz, highest level %llu frames, ratio from "
              "%.0f s %+.1f..%+.1f ppm of the device's rate;%s\n",
              p.name, p.settled_seconds, whole, worst, static_cast<unsigned long long>(most), ratio_from, lowest_ppm,
              highest_ppm, trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, LiveCachePitchTest,
    testing::Values(PitchCase{"governed_capture_same_clock", 2, true, 0.0, 10.0, false, 0.0},
                    PitchCase{"governed_capture_device_300ppm_slow", 2, true, -300.0, 150.0, false, 125.0},
                    PitchCase{"capture_device_150ppm_fast", 2, false, 150.0, 150.0, false, 125.0},
                    PitchCase{"governed_capture_same_clock_bursty", 2, true, 0.0, 40.0, true, 0.0},
                    PitchCase{"governed_capture_device_300ppm_slow_bursty", 2, true, -300.0, 150.0, true, 125.0},
                    PitchCase{"capture_device_150ppm_fast_bursty", 2, false, 150.0, 150.0, true, 125.0},
                    PitchCase{"governed_capture_same_clock_sender_stall_536ms", 2, true, 0.0, 60.0, false, 0.0, PitchStall::Sender,
                              20.0, 0.536},
                    PitchCase{"governed_capture_same_clock_upstream_stall_536ms", 2, true, 0.0, 60.0, false, 0.0,
                              PitchStall::Upstream, 20.0, 0.536},
                    PitchCase{"governed_capture_same_clock_bursty_process_stall_900ms", 2, true, 0.0, 60.0, true, 0.0,
                              PitchStall::Process, 20.0, 0.9},
                    PitchCase{"governed_capture_same_clock_bursty_upstream_stall_900ms", 2, true, 0.0, 60.0, true,
                              0.0, PitchStall::Upstream, 20.0, 0.9},
                    PitchCase{"governed_capture_device_300ppm_fast_upstream_stall_100ms", 2, true, 300.0, 160.0, false,
                              125.0, PitchStall::Upstream, 40.0, 0.1},
                    PitchCase{"governed_capture_device_300ppm_fast_upstream_stall_300ms", 2, true, 300.0, 160.0, false,
                              125.0, PitchStall::Upstream, 40.0, 0.3},
                    PitchCase{"governed_capture_device_300ppm_slow_bursty_upstream_stall_700ms", 2, true, -300.0,
                              160.0, true, 125.0, PitchStall::Upstream, 40.0, 0.7},
                    // The bridge's 352-frame blocks, each up to 3 ms late.
                    PitchCase{"governed_capture_same_clock_bridge_blocks_jittered", 2, true, 0.0, 40.0, false, 0.0,
                              PitchStall::None, -1.0, 0.0, kBridgeBlockFrames, 3},
                    PitchCase{"governed_capture_device_300ppm_slow_bridge_blocks_jittered", 2, true, -300.0, 150.0,
                              false, 125.0, PitchStall::None, -1.0, 0.0, kBridgeBlockFrames, 3},
                    // The earliest arrivals of a same-clock device wander by 44 frames.
                    PitchCase{"governed_capture_same_clock_bridge_blocks_wandering", 2, true, 0.0, 40.0, false, 0.0,
                              PitchStall::None, -1.0, 0.0, kBridgeBlockFrames, 3, 1},
                    // Its earliest arrivals lead by 88 frames more over 15 s, and stay there.
                    PitchCase{"governed_capture_same_clock_bridge_blocks_drifting", 2, true, 0.0, 60.0, false, 0.0,
                              PitchStall::None, -1.0, 0.0, kBridgeBlockFrames, 3, 0, 2},
                    PitchCase{"capture_device_150ppm_fast_bridge_blocks_jittered", 2, false, 150.0, 150.0, false, 125.0,
                              PitchStall::None, -1.0, 0.0, kBridgeBlockFrames, 3}),
    [](const testing::TestParamInfo<PitchCase>& info) { return std::string(info.param.name); });

}  // namespace
