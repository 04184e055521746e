#pragma once
// Random disturbances of a governed capture on a stepped clock, judged by
// what must hold whatever happened (support/live_capture_sim.h runs the
// worker and the sender). A seed draws a device rate and a sequence of
// disturbances: frames lost alone or in trains (10-600 ms), a suspended
// device (up to 5 s), a re-bind to a device on another clock, the path's
// latency walking up or down (within 18 ms of where it started), a path
// that holds the device's blocks and hands them over at once (a server's
// burst after a gap). The invariants, written before the controller was
// looked at:
//  - lateness: a second with late sends lies within a few seconds of a
//    disturbance (from its start to 5 s after its end);
//  - level: from two minutes after the last disturbance on (and as long
//    after a re-bind or a gap as the ratio below), every second's median
//    level lies in the cache's band: above half its target and below the
//    governor's soft mark;
//  - ratio: from two minutes after the last disturbance on (and two and a
//    half after the last re-bind or gap longer than a short loss of 20 ms,
//    the time the rate takes to be found and the level it let drift won
//    back) it stands within 50 ppm of the device's rate; and over any
//    minute that lies as far from those and two minutes or more after a
//    latency walk, its mean stands within 50 ppm of it, plus what winning
//    back the frames lost within a minute of it asks for: short losses do
//    not keep the rate from being found;
//  - re-primes: each follows a gap of its own: no two re-primes without a
//    disturbance between them: one beginning after the first (or in its
//    very millisecond: a gap that begins as the gate opens is the next
//    one's own), or going on after it (a loss that began while the gate
//    filled takes frames from the cache the re-prime left).
// A failure names the seed and its disturbances, which become a table row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "pipeline/ddr_rate_control.h"
#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace capture_explorer {

enum class Kind { Loss, Rebind, Latency, Burst };

struct Disturbance {
  Kind kind = Kind::Loss;
  int64_t at_ms = 0;
  int64_t ms = 0;          // how long it lasts (a latency walk: how long it walks)
  double value = 0.0;      // a re-bind's new rate in ppm; a latency walk's change in ms
};

struct Scenario {
  uint32_t seed = 0;
  double device_ppm = 0.0;
  int64_t jitter_ms = 3;
  int64_t end_ms = 360'000;
  std::vector<Disturbance> disturbances;  // in order of their start
};

inline constexpr int64_t kLateAfterMs = 5'000;
inline constexpr int64_t kSettledAfterMs = 120'000;
inline constexpr double kSettledPpm = 50.0;
inline constexpr double kMinutePpm = 50.0;
// The line needs half a minute and more to tell a rate, and the level that
// rate let drift meanwhile is won back over a minute or two: a minute's mean
// is judged from this long after a re-bind, the start or a gap longer than
// a short loss.
inline constexpr int64_t kRateFoundMs = 150'000;
inline constexpr int64_t kShortLossMs = 20;
inline constexpr double kMostLatencyMs = 18.0;

inline std::string describe(const Disturbance& d) {
  char text[96];
  switch (d.kind) {
    case Kind::Loss:
      std::snprintf(text, sizeof text, "lost %lld ms at %.3f s", static_cast<long long>(d.ms),
                    static_cast<double>(d.at_ms) / 1000.0);
      break;
    case Kind::Rebind:
      std::snprintf(text, sizeof text, "re-bind to %+.0f ppm at %.3f s", d.value, static_cast<double>(d.at_ms) / 1000.0);
      break;
    case Kind::Latency:
      std::snprintf(text, sizeof text, "latency %+.1f ms over %.3f s at %.3f s", d.value,
                    static_cast<double>(d.ms) / 1000.0, static_cast<double>(d.at_ms) / 1000.0);
      break;
    case Kind::Burst:
      std::snprintf(text, sizeof text, "path held %lld ms at %.3f s", static_cast<long long>(d.ms),
                    static_cast<double>(d.at_ms) / 1000.0);
      break;
  }
  return text;
}

inline std::string describe(const Scenario& s) {
  char head[96];
  std::snprintf(head, sizeof head, "seed %u: device %+.0f ppm, jitter %lld ms", s.seed, s.device_ppm,
                static_cast<long long>(s.jitter_ms));
  std::string text = head;
  for (const Disturbance& d : s.disturbances) text += "; " + describe(d);
  return text;
}

// The scenario a seed draws: disturbances within the run's first part, so
// that two minutes and more follow the last of them.
inline Scenario draw_scenario(uint32_t seed) {
  live_capture_sim::Lateness draw{seed * 2654435761u + 1u};
  const auto between = [&draw](int64_t low, int64_t high) { return low + draw.next_ms(high - low); };
  Scenario s;
  s.seed = seed;
  s.device_ppm = static_cast<double>(between(-500, 500));
  s.jitter_ms = between(1, 6);
  const int64_t last_start_ms = s.end_ms - kSettledAfterMs - 60'000;
  double latency_ms = 0.0;
  const int64_t count = between(1, 6);
  int64_t at = between(5'000, 60'000);
  for (int64_t k = 0; k < count && at < last_start_ms; ++k) {
    Disturbance d;
    d.at_ms = at;
    const int64_t pick = between(0, 99);
    if (pick < 35) {
      d.kind = Kind::Loss;
      d.ms = between(1, 60) * 10;
      s.disturbances.push_back(d);
      // A train: more of the same every few to 30 seconds.
      if (between(0, 2) == 0) {
        const int64_t every = between(200, 30'000);
        for (int64_t n = between(2, 12); n > 0 && d.at_ms + every < last_start_ms; --n) {
          d.at_ms += every;
          d.ms = between(1, 4) * 10;
          s.disturbances.push_back(d);
        }
      }
    } else if (pick < 50) {
      d.kind = Kind::Loss;  // a suspended device
      d.ms = between(600, 5'000);
      s.disturbances.push_back(d);
    } else if (pick < 62) {
      d.kind = Kind::Rebind;
      d.value = static_cast<double>(between(-500, 500));
      s.disturbances.push_back(d);
    } else if (pick < 85) {
      d.kind = Kind::Latency;
      d.ms = between(2'000, 90'000);
      const double to = static_cast<double>(between(0, static_cast<int64_t>(kMostLatencyMs * 10))) / 10.0;
      d.value = to - latency_ms;
      latency_ms = to;
      s.disturbances.push_back(d);
    } else {
      d.kind = Kind::Burst;
      d.ms = between(100, 3'000);
      s.disturbances.push_back(d);
    }
    at = std::max(at, s.disturbances.back().at_ms + s.disturbances.back().ms) + between(200, 60'000);
  }
  std::sort(s.disturbances.begin(), s.disturbances.end(),
            [](const Disturbance& a, const Disturbance& b) { return a.at_ms < b.at_ms; });
  return s;
}

// One second of the run.
struct Second {
  uint64_t level = 0;  // the median of the cache's level
  uint64_t late = 0;
  std::vector<int64_t> reprimed_at_ms;  // when each re-prime in it came
  double ppm = 0.0;         // the read ratio at the second's end
  double device_ppm = 0.0;  // the device's rate then
};

struct Run {
  std::vector<Second> seconds;
  uint64_t target = 0, soft_high = 0;
};

// The device of a scenario: its rate (which a re-bind changes), the path's
// latency and the stretches whose frames are lost or held.
class Device {
 public:
  explicit Device(const Scenario& s) : s_(s), ppm_(s.device_ppm), lateness_{s.seed + 7u} {}

  double ppm() const { return ppm_; }

  double latency_ms(double at_ms) const {
    double latency = 0.0;
    for (const Disturbance& d : s_.disturbances) {
      if (d.kind != Kind::Latency || at_ms < static_cast<double>(d.at_ms)) continue;
      latency += d.value * std::clamp((at_ms - static_cast<double>(d.at_ms)) / static_cast<double>(d.ms), 0.0, 1.0);
    }
    return latency;
  }

  // Feeds the cache what reached it by `ms`; a re-bind to another device
  // starts the cache and its rate afresh as the worker does when the source
  // moves to another output.
  void feed(DdrCache& cache, int64_t ms, int64_t now_us) {
    for (const Disturbance& d : s_.disturbances) {
      if (d.kind == Kind::Rebind && d.at_ms == ms) {
        frames_at_rate_ = made_by(static_cast<double>(ms));
        rate_from_ms_ = static_cast<double>(ms);
        ppm_ = d.value;
        on_the_way_.clear();
        switch_ddr_cache_source(cache, true);
      }
    }
    static const PcmBlock silence(2 * live_capture_sim::kDeviceBlockFrames, 0);
    while (static_cast<double>(frames_ + live_capture_sim::kDeviceBlockFrames) <= made_by(static_cast<double>(ms))) {
      frames_ += live_capture_sim::kDeviceBlockFrames;
      // A real device's blocks are made and stamped between the
      // milliseconds this clock steps by: stamped on the millisecond, a
      // device a few ppm off would deliver in a staircase of 44-frame
      // steps, which a half minute's line reads as tens of ppm.
      const double made_ms = made_at(static_cast<double>(frames_));
      if (lost(made_ms)) continue;
      // (The path's latency moves in whole milliseconds, as a sound server's
      // buffering does.)
      double arrival = made_ms + std::floor(latency_ms(made_ms)) + static_cast<double>(lateness_.next_ms(s_.jitter_ms));
      const int64_t held_until = held(made_ms);
      if (held_until >= 0) arrival = static_cast<double>(held_until);
      arrival = std::max(arrival, last_arrival_);
      last_arrival_ = arrival;
      on_the_way_.push_back({frames_ - live_capture_sim::kDeviceBlockFrames, std::llround(arrival * 1000.0)});
    }
    while (!on_the_way_.empty() && on_the_way_.front().arrival_us <= ms * 1000) {
      const int64_t captured_us = now_us - (ms * 1000 - on_the_way_.front().arrival_us);
      feed_ddr_cache(cache, silence,
                     PcmBlockInfo{on_the_way_.front().index, static_cast<uint32_t>(live_capture_sim::kDeviceBlockFrames),
                                  static_cast<uint64_t>(now_us), true, true, 0, captured_us},
                     now_us);
      on_the_way_.pop_front();
    }
  }

 private:
  struct Block {
    uint64_t index = 0;
    int64_t arrival_us = 0;  // on the device's millisecond clock
  };

  double made_by(double ms) const { return frames_at_rate_ + (ms - rate_from_ms_) * 44.1 * (1.0 + ppm_ * 1e-6); }
  // When the device had made `frames`.
  double made_at(double frames) const { return rate_from_ms_ + (frames - frames_at_rate_) / (44.1 * (1.0 + ppm_ * 1e-6)); }

  bool lost(double ms) const {
    return std::any_of(s_.disturbances.begin(), s_.disturbances.end(), [ms](const Disturbance& d) {
      return d.kind == Kind::Loss && ms >= static_cast<double>(d.at_ms) && ms < static_cast<double>(d.at_ms + d.ms);
    });
  }

  int64_t held(double ms) const {
    for (const Disturbance& d : s_.disturbances) {
      if (d.kind == Kind::Burst && ms >= static_cast<double>(d.at_ms) && ms < static_cast<double>(d.at_ms + d.ms)) {
        return d.at_ms + d.ms;
      }
    }
    return -1;
  }

  const Scenario& s_;
  double ppm_;
  double frames_at_rate_ = 0.0, rate_from_ms_ = 0.0;
  uint64_t frames_ = 0;
  double last_arrival_ = 0.0;
  live_capture_sim::Lateness lateness_;
  std::deque<Block> on_the_way_;
};

inline Run simulate(const Scenario& s) {
  live_capture_sim::CaptureSession session;
  Device device(s);
  Run run;
  std::vector<uint64_t> levels;
  Second second;
  uint64_t reprimes = 0;
  for (int64_t ms = 0; ms < s.end_ms; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    device.feed(session.cache, ms, now_us);
    const live_capture_sim::Step step = session.step(now_us);
    second.late += step.late;
    for (; reprimes < session.reprimes(); ++reprimes) second.reprimed_at_ms.push_back(ms);
    levels.push_back(ddr_cached_frames(session.cache));
    if (levels.size() < 1000) continue;
    std::nth_element(levels.begin(), levels.begin() + 500, levels.end());
    second.level = levels[500];
    second.ppm = (session.cache.ratio - 1.0) * 1e6;
    second.device_ppm = device.ppm();
    run.seconds.push_back(second);
    second = Second{};
    levels.clear();
  }
  run.target = session.cache.target_frames;
  run.soft_high = session.cache.governor.soft_high_frames;
  return run;
}

// Where the disturbances' effects are excused: from a start to the end.
inline int64_t end_of(const Disturbance& d) { return d.kind == Kind::Rebind ? d.at_ms : d.at_ms + d.ms; }

// What broke, one line for each invariant a run broke (the first second
// that broke it); empty when the run kept them all.
inline std::vector<std::string> judge(const Scenario& s, const Run& run) {
  std::vector<std::string> broken;
  char text[200];
  int64_t last_end_ms = 0;
  for (const Disturbance& d : s.disturbances) last_end_ms = std::max(last_end_ms, end_of(d));
  const auto near_a_disturbance = [&s](int64_t ms) {
    if (ms < 10'000) return true;
    return std::any_of(s.disturbances.begin(), s.disturbances.end(), [ms](const Disturbance& d) {
      return d.kind != Kind::Latency && ms >= d.at_ms && ms < end_of(d) + kLateAfterMs;
    });
  };
  // Lateness.
  for (size_t k = 0; k < run.seconds.size(); ++k) {
    const auto from_ms = static_cast<int64_t>(k) * 1000;
    if (run.seconds[k].late == 0 || near_a_disturbance(from_ms) || near_a_disturbance(from_ms + 999)) continue;
    std::snprintf(text, sizeof text, "lateness: %llu late sends in second %zu, away from any disturbance",
                  static_cast<unsigned long long>(run.seconds[k].late), k);
    broken.emplace_back(text);
    break;
  }
  // Level and ratio once settled, and the rate found since the last re-bind
  // or gap longer than a short loss.
  int64_t rate_from_ms = 0;
  for (const Disturbance& d : s.disturbances) {
    const bool short_loss = d.kind == Kind::Loss && d.ms <= kShortLossMs;
    if (!short_loss && d.kind != Kind::Latency) rate_from_ms = std::max(rate_from_ms, end_of(d));
  }
  const auto settled =
      static_cast<size_t>(std::max(last_end_ms + kSettledAfterMs, rate_from_ms + kRateFoundMs) / 1000 + 1);
  for (size_t k = settled; k < run.seconds.size(); ++k) {
    const Second& second = run.seconds[k];
    if (second.level * 2 >= run.target && second.level <= run.soft_high) continue;
    std::snprintf(text, sizeof text, "level: %llu frames in second %zu, out of its band %llu..%llu",
                  static_cast<unsigned long long>(second.level), k, static_cast<unsigned long long>(run.target / 2),
                  static_cast<unsigned long long>(run.soft_high));
    broken.emplace_back(text);
    break;
  }
  for (size_t k = settled; k < run.seconds.size(); ++k) {
    const Second& second = run.seconds[k];
    if (std::fabs(second.ppm - second.device_ppm) <= kSettledPpm) continue;
    std::snprintf(text, sizeof text, "ratio: %+.1f ppm in second %zu, device %+.0f ppm", second.ppm, k,
                  second.device_ppm);
    broken.emplace_back(text);
    break;
  }
  // Each minute's mean ratio where only short losses disturb it, allowed
  // beyond the device's rate what winning their frames back within a
  // minute asks for.
  const auto minute_judged = [&s, &run](size_t from) {
    const auto from_ms = static_cast<int64_t>(from) * 1000;
    if (from_ms < kRateFoundMs || from + 60 > run.seconds.size()) return false;
    return std::none_of(s.disturbances.begin(), s.disturbances.end(), [from_ms](const Disturbance& d) {
      const bool short_loss = d.kind == Kind::Loss && d.ms <= kShortLossMs;
      const int64_t reach = d.kind == Kind::Latency ? kSettledAfterMs : kRateFoundMs;
      return !short_loss && d.at_ms < from_ms + 60'000 && end_of(d) + reach > from_ms;
    });
  };
  const auto lost_frames_near = [&s](size_t from) {
    const auto from_ms = static_cast<int64_t>(from) * 1000;
    double frames = 0.0;
    for (const Disturbance& d : s.disturbances) {
      if (d.kind == Kind::Loss && d.at_ms >= from_ms - 60'000 && d.at_ms < from_ms + 60'000) {
        frames += static_cast<double>(d.ms) * 44.1;
      }
    }
    return frames;
  };
  for (size_t from = 0; from + 60 <= run.seconds.size(); from += 10) {
    if (!minute_judged(from)) continue;
    double sum = 0.0;
    for (size_t k = from; k < from + 60; ++k) sum += run.seconds[k].ppm - run.seconds[k].device_ppm;
    const double mean = sum / 60.0;
    const double refill_ppm = lost_frames_near(from) / 60.0 / 44100.0 * 1e6;
    if (mean <= kMinutePpm && mean >= -kMinutePpm - refill_ppm) continue;
    std::snprintf(text, sizeof text,
                  "rate: the ratio's mean over seconds %zu..%zu stands %+.1f ppm from the device's (allowed %+.0f..%+.0f)",
                  from, from + 59, mean, -kMinutePpm - refill_ppm, kMinutePpm);
    broken.emplace_back(text);
    break;
  }
  // Re-primes, each after a gap of its own (two within a second may each
  // follow a loss of a train).
  int64_t last_reprime_ms = -1;
  for (size_t k = 0; k < run.seconds.size(); ++k) {
    bool kept = true;
    for (const int64_t at_ms : run.seconds[k].reprimed_at_ms) {
      kept = std::any_of(s.disturbances.begin(), s.disturbances.end(), [&](const Disturbance& d) {
        return d.kind != Kind::Latency && (d.at_ms >= last_reprime_ms || end_of(d) > last_reprime_ms) &&
               d.at_ms < at_ms;
      });
      if (!kept) {
        std::snprintf(text, sizeof text, "re-primes: one at %.3f s with no gap since the one before",
                      static_cast<double>(at_ms) / 1000.0);
        broken.emplace_back(text);
        break;
      }
      last_reprime_ms = at_ms;
    }
    if (!kept) break;
  }
  return broken;
}

}  // namespace capture_explorer
