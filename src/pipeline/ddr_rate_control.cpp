// Live cache rate control: streaks of shortage, the adaptive target and, for
// a loopback capture, the read ratio. A ratio above 1 reads the cache
// slightly faster than real time so it shrinks toward its target; below 1 it
// refills. No whole frame is ever dropped or repeated by it. The ratio starts
// at 1, stays within 1000 ppm of it and never moves faster than 50 ppm per
// second of audio: two device clocks drift by far less than that, and a
// faster change is heard as a wavering pitch.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pipeline/ddr_cache_state.h"
#include "pipeline/ddr_rate_control.h"

namespace {

constexpr double kPacketSeconds = static_cast<double>(kPacketFrames) / 44100.0;
constexpr double kPacePpmPerSecond = 50.0;
constexpr double kStepPerPacket = kPacePpmPerSecond * 1e-6 * kPacketSeconds;
constexpr double kMostPpm = 1000.0;
// About a second of packets.
constexpr size_t kWindowPackets = 125;
// The pull clock gives up lateness beyond a second (the sender already beyond
// the receiver's latency, half a second), and a device silent for longer is
// not counted on beyond it either.
constexpr uint64_t kMostOwedPackets = 125;
constexpr int64_t kMostInFlightUs = 1'000'000;
// The delivery line: fitted to at most this many points, a window apart at
// first. A full line keeps every other point and takes its points twice as
// far apart from then on, up to this many windows apart (16 minutes in all):
// a device a few ppm off departs from the sender's clock by a frame in a
// minute, which only a span of many minutes tells from the path's wander.
constexpr size_t kMostLinePoints = 60;
constexpr uint32_t kMostPointSpacing = 16;
constexpr double kLineBreakFrames = 220.0;  // 5 ms
// Frames lost on the way are won back at up to the ratio's bound, and the
// ratio comes back from there at its pace of 50 ppm a second, which itself
// wins back frames: the correction is never more than the pace can bring
// back by the time the last of them is won, so the level lands on its
// reference rather than hundreds of frames beyond it.
constexpr double kFramesPerPpmSecond = 44100.0 * 1e-6;
// A drift of the path's latency lasting seconds tilts the line past what its
// points' wander leaves in doubt for a window or two, then lets go; a
// device's clock holds it there.
constexpr uint32_t kRuledOutWindows = 3;
// The latency upstream of the cache also drifts steadily for tens of
// seconds, most of all over a capture's first half minute on a busy machine
// (a sound server settling on how far ahead it renders, its own latency
// estimate settling): it moves even the device's own times against its
// frames by 100 frames and more within 15 s, as straight a line as a
// rate's. But a latency is bounded and a rate is not: the line is trusted
// only over half a minute or more, and rules out the rate found so far only
// once, across its span, it departs from it by more than twice such a drift
// (about 4.5 ms), which a device 150 ppm off does in 30 s. Meanwhile the
// level's correction keeps the cache within a few milliseconds of where it
// started.
constexpr double kFewestLineSeconds = 30.0;
constexpr uint32_t kFreshLinesAfterTakeover = 2;
constexpr double kMostLatencyDriftFrames = 200.0;
// The level's correction on top of the device's rate: what the line misses
// (a few ppm) moves the level by a fraction of a frame a second, which this
// wins back over minutes; it stays too small to be heard as pitch.
constexpr double kLevelPpmPerFrame = 0.1;
constexpr double kMostLevelPpm = 10.0;
constexpr double kLevelSmoothingPerWindow = 0.25;
constexpr size_t kReferenceWindows = 5;
constexpr double kGatheredSeconds = static_cast<double>(kReferenceWindows * kWindowPackets) * kPacketSeconds;
// Once the line has told the device's rate, a level further than this share
// of the target from where the cache stands at its target is what the rate
// held before let drift (a device hundreds of ppm off drifts by 20 ms and
// more in the half minute the line needs): the excess is won back at this
// many ppm a frame, up to a bound, within a minute or two. Before the line
// tells, such a departure may as well be the path's latency settling, which
// the small correction alone answers.
constexpr double kFarShareOfTarget = 0.10;
constexpr double kFarPpmPerFrame = 1.0;
constexpr double kMostFarPpm = 500.0;
constexpr double kWonBackShare = 0.25;
// Whatever moved it (a rate not yet told, a path's latency that rose and
// stayed, frames lost while the windows were gathered), a level that has
// stood further than a re-prime's share of the target (kLostShareOfTarget)
// from the level with the cache at its target for half a minute leaves the
// cushion, or the latency, that far off for good: the small correction
// would take an hour over it. It is won back as a level far from the target
// is, at up to kMostFarPpm (a cent or so, which no one hears), down to the
// same small remainder. A latency still walking moves the level by no more
// than that share within half a minute's standing, which the line's rate
// answers meanwhile.
constexpr uint32_t kStoodFarWindows = 30;
// But a path's latency may also settle later by up to 15 ms or so within a
// minute, and looks like a rate to the line while it does (15 ms over 60 s
// is a device 250 ppm slow): the level it moved looks like what the rate
// held before let drift, and winning that back would pull the pitch
// hundreds of ppm beyond the rate the deliveries show. A latency is bounded
// and a rate is not: until the deliveries departed from the rate held
// before by more than such a settling, which a device 500 ppm off does
// some 40 s after the line's start and one 300 ppm off a minute after it,
// the excess is won back at no more than this many ppm (with the level's
// correction, the ratio stays within 30 ppm of the line's rate, which may
// itself stand 10 ppm off the device's after a walk).
constexpr double kMostLatencySettlingFrames = 794.0;  // 18 ms
constexpr double kMostUnconfirmedFarPpm = 20.0;
// The ratio is to stand at the device's rate within a couple of minutes of a
// start or a gap, the level's drift won back by then: a rate the line tells
// late (one a latency drift hid, or one near the bound the drift must pass)
// leaves too little of that time for a correction of hundreds of ppm to be
// over before it. What the held rate let drift is won back at up to
// kMostFarPpm only while the ratio could still be back from it at its pace
// within this long of the start or the gap the line began after
// (disturbed_seconds); beyond it, at the small bound a latency could hide,
// spread over the minutes it takes.
constexpr double kFastWinBackSeconds = 120.0;
// A pull finds the sender in a catch-up when it is owed more than this
// beyond its usual backlog (about 30 ms): the worker's own lateness on a
// busy machine, not yet a stall.
constexpr double kCatchUpOwedPackets = 4.0;
// A catch-up lasts until the sender is back within a packet of its usual
// backlog: a lateness that hovers about the mark that starts one would
// otherwise end it at each dip below the mark, before the windows that
// would see the level, and its measured pulls would move the usual backlog
// up to the lateness, which then stood for good.
constexpr double kBackAtUsualPackets = 1.0;
// A backlog that stands this many pulls (two windows) is no catch-up but
// where the sender now is: it becomes the usual backlog, and the level it
// leaves the new reference.
constexpr uint64_t kMostCatchUpPulls = 2 * kWindowPackets;
// A level that falls by more than this share of the target within a window
// or two, and stays there, is frames the device never made (a suspended or
// silent device, a gap its path gave up): a rate of even 1000 ppm moves it by
// 44 frames a second, the path's latency by tens within seconds, and a stall
// whose frames come later leaves it where it was (its frames are counted as
// on their way). A capture never delivers faster than real time, so the
// cushion it lost, or the lateness it left the sender, could only be won
// back at the level's few ppm, over hours: the cache is primed again instead
// (pipeline/live_cache_reprime.h). One window short may still be a starved
// machine whose frames are held upstream; two running are not.
constexpr double kLostShareOfTarget = 0.25;
constexpr uint32_t kShortWindows = 2;

// The packets the sender's clock has asked for by `now_us` and not had,
// before this pull (negative while the worker is ahead of it).
int64_t owed_packets(CaptureRateLoop& loop, int64_t now_us) {
  if (!loop.pull_clock_started) {
    loop.pull_clock_started = true;
    loop.pull_anchor_us = now_us;
  }
  const auto due = [&loop, now_us] {
    return static_cast<int64_t>(static_cast<double>(now_us - loop.pull_anchor_us) / (kPacketSeconds * 1e6)) + 1;
  };
  const int64_t most = static_cast<int64_t>(loop.pulled_packets + kMostOwedPackets);
  if (due() > most) {
    loop.pull_anchor_us += static_cast<int64_t>(static_cast<double>(due() - most) * kPacketSeconds * 1e6);
    loop.rebase = true;
    loop.carry_line = false;
    loop.opened_level = -1.0;
  }
  return due() - static_cast<int64_t>(loop.pulled_packets);
}

// The frames the device has made since its last block reached the cache.
int64_t in_flight_frames(CaptureRateLoop& loop, int64_t now_us) {
  if (!loop.fed) return 0;
  if (now_us - loop.last_feed_us > kMostInFlightUs) {
    loop.rebase = true;
    loop.carry_line = false;
  }
  const int64_t us = std::clamp<int64_t>(now_us - loop.last_feed_us, 0, kMostInFlightUs);
  return us * 44100 / 1000000;
}

double take_median(std::vector<int64_t>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  const auto median = static_cast<double>(*middle);
  values.clear();
  return median;
}

// The points' mean time and mean lead: the fitted line passes through them.
DeliveryPoint line_centre(std::span<const DeliveryPoint> line) {
  DeliveryPoint centre;
  for (const DeliveryPoint& p : line) {
    centre.seconds += p.seconds;
    centre.lead_frames += p.lead_frames;
  }
  centre.seconds /= static_cast<double>(line.size());
  centre.lead_frames /= static_cast<double>(line.size());
  return centre;
}

// `level` taken only toward the target level: kept between the reference
// and the target level, so that a stall's or a drift's level never becomes
// the one the loop holds.
double toward_target(const CaptureRateLoop& loop, double level) {
  if (loop.reference < 0.0 || loop.target_level < 0.0) return level;
  return std::clamp(level, std::min(loop.reference, loop.target_level), std::max(loop.reference, loop.target_level));
}

// The bound of the correction winning back a level far from the target
// level: what the ratio can still come back from at its pace within
// kFastWinBackSeconds of the start or the gap the line began after, never
// more than kMostFarPpm nor less than the small bound. It tapers at the
// pace itself, so a correction under way comes back with it rather than
// being cut at once.
double fast_bound_ppm(const CaptureRateLoop& loop) {
  if (loop.line.empty() || loop.disturbed_seconds < 0.0) return kMostFarPpm;
  const double left = kFastWinBackSeconds - (loop.line.back().seconds - loop.disturbed_seconds);
  return std::clamp(kPacePpmPerSecond * left, kMostUnconfirmedFarPpm, kMostFarPpm);
}

// The correction for a level far from the target level: once the line has
// told the device's rate, or once the level has stood beyond a re-prime's
// share of the target for half a minute.
double far_from_target_ppm(CaptureRateLoop& loop, uint64_t target_frames) {
  if (loop.target_level < 0.0) return 0.0;
  const double off = loop.smoothed_level - loop.target_level;
  const double share = kFarShareOfTarget * static_cast<double>(target_frames);
  const bool beyond = std::fabs(off) > kLostShareOfTarget * static_cast<double>(target_frames);
  loop.far_windows = beyond ? loop.far_windows + 1 : 0;
  if (loop.far_windows >= kStoodFarWindows) loop.stood_far = true;
  if (std::fabs(off) < share * kWonBackShare) loop.stood_far = false;
  if (loop.stood_far) return std::copysign(std::min(kFarPpmPerFrame * std::fabs(off), fast_bound_ppm(loop)), off);
  if (!loop.line_followed) return 0.0;
  // Only what the rate held before the takeover can have let drift: the
  // rest of a departure is the path's latency, which moved the line too
  // and is not won back at the pitch's expense.
  const double drifted = std::fabs(loop.device_ppm - loop.held_ppm) * 1e-6 * 44100.0 * loop.held_seconds;
  const double won_back = std::min(std::fabs(off), drifted);
  // Once beyond the share of the target, the level is won back to where
  // the cache stands at its target, not only to the edge of that share.
  if (won_back > share) loop.winning_back = true;
  if (won_back < share * kWonBackShare) loop.winning_back = false;
  if (!loop.winning_back) return 0.0;
  const double most = loop.rate_confirmed ? fast_bound_ppm(loop) : kMostUnconfirmedFarPpm;
  return std::copysign(std::min(kFarPpmPerFrame * won_back, most), off);
}

// The correction that wins back frames lost on the way: as much of the
// level's fall below the reference as the line's steps account for, at up
// to the ratio's own bound, less as the frames still missing run out: a
// correction c (ppm) brought back at the ratio's pace wins c * c / 2 / pace
// ppm-seconds more. A loss of one 10 ms block is won back within half a
// minute; the pitch moves by a cent or so meanwhile, which no one hears,
// where a cushion gone leaves every packet late.
double lost_frames_ppm(CaptureRateLoop& loop) {
  const double missing = std::min(loop.reference - loop.smoothed_level, loop.lost_frames);
  if (missing <= 0.0) loop.lost_frames = 0.0;
  const double braked = std::sqrt(2.0 * kPacePpmPerSecond * std::max(missing, 0.0) / kFramesPerPpmSecond);
  return -std::min(braked, kMostPpm);
}

// What the ratio read below the rest of its target over one packet won back
// of the frames lost.
void count_lost_frames_won(CaptureRateLoop& loop, double ratio) {
  if (loop.lost_frames <= 0.0) return;
  const double rest = 1.0 + (loop.target_ppm - loop.lost_ppm) * 1e-6;
  loop.lost_frames = std::max(0.0, loop.lost_frames - std::max(0.0, rest - ratio) * static_cast<double>(kPacketFrames));
}

// How far `point` lies from the deliveries at the rate held before the
// takeover, in frames.
double departure_from_held(const CaptureRateLoop& loop, const DeliveryPoint& point) {
  const double held_frames_per_second = loop.held_ppm * 1e-6 * 44100.0;
  return std::fabs(point.lead_frames - loop.held_from.lead_frames -
                   held_frames_per_second * (point.seconds - loop.held_from.seconds));
}

// The fitted line's lead at `seconds`, its slope no steeper than a
// device's rate can be (the ratio's bound): two points a fraction of a
// second apart (a window's earliest delivery may come at its end, the next
// one's at its start) fit a slope of hundreds of frames a second, which
// made every later point a step the line was shifted by, and kept it that
// steep. A line of one point (started afresh from its newest) goes on at
// the rate held: that point may stand for many windows, up to 16 s before
// the next, over which a device hundreds of ppm off moves by as many frames
// as a lost block.
double line_lead_at(const CaptureRateLoop& loop, double seconds) {
  const DeliveryPoint centre = line_centre(loop.line);
  const double most = kMostPpm * 1e-6 * 44100.0;
  const double slope = loop.line.size() < 2 ? loop.device_ppm * 1e-6 * 44100.0 : delivery_slope(loop.line);
  return centre.lead_frames + std::clamp(slope, -most, most) * (seconds - centre.seconds);
}

// After a stall or a re-prime: what the gap gave up is no longer owed (the
// level it leaves is the reference, or the cache is primed again), nor is
// the level measured before it won back. (A line carried across a re-prime
// keeps what it is still to step down by: the point it rejoins at takes
// that step owing nothing.)
void forgive_owed_frames(CaptureRateLoop& loop) {
  loop.lost_frames = 0.0;
  loop.lost_ppm = 0.0;
  loop.winning_back = false;
  loop.far_windows = 0;
  loop.stood_far = false;
}

// After a stall, or a device silent beyond what it is waited for: the line
// starts afresh.
void restart_delivery_line(CaptureRateLoop& loop) {
  forgive_owed_frames(loop);
  loop.line.clear();
  loop.lost_ahead_of_line = 0.0;
  loop.lost_in_window = 0.0;
  loop.handed_early = 0.0;
  loop.fresh_lines = 0;
  loop.point_spacing = 1;
  loop.windows_gathered = 0;
  loop.line_followed = false;
  loop.ruled_out_windows = 0;
  loop.disturbed_seconds = -1.0;
  loop.carried_seconds = -1.0;
  loop.rejoin_line = false;
}

// Makes room for one more point: past the most points, every other one goes
// (the newest stays) and the points come further apart, until they are as
// far apart as they get; then the oldest goes.
void thin_delivery_line(CaptureRateLoop& loop) {
  if (loop.line.size() < kMostLinePoints) return;
  if (loop.point_spacing >= kMostPointSpacing) {
    loop.line.erase(loop.line.begin());
    return;
  }
  std::vector<DeliveryPoint> kept;
  for (size_t k = loop.line.size() % 2 == 0 ? 1 : 0; k < loop.line.size(); k += 2) kept.push_back(loop.line[k]);
  loop.line = std::move(kept);
  loop.point_spacing *= 2;
}

// True when the line, or a stretch of its newest points that spans half a
// minute or more, tells `held_ppm` apart from the device's rate: beyond
// what its points' wander could tilt it, and across its span by more than a
// latency drifts. The points before the longest such stretch go.
bool rule_out_held_rate(CaptureRateLoop& loop, double held_ppm) {
  const std::span<const DeliveryPoint> line(loop.line);
  for (size_t first = 0; first < line.size(); ++first) {
    const double span_seconds = line.back().seconds - line[first].seconds;
    if (span_seconds < kFewestLineSeconds) return false;
    const std::span<const DeliveryPoint> stretch = line.subspan(first);
    const double departure_ppm = std::fabs(delivery_slope(stretch) / 44100.0 * 1e6 - held_ppm);
    if (departure_ppm > delivery_slope_bound(stretch) / 44100.0 * 1e6 &&
        departure_ppm * 1e-6 * 44100.0 * span_seconds > kMostLatencyDriftFrames) {
      loop.line.erase(loop.line.begin(), loop.line.begin() + static_cast<std::ptrdiff_t>(first));
      return true;
    }
  }
  return false;
}

// The first point of a line that starts after a gathering has no point
// before it to step up from: a path that handed over early what its
// latency held (a stall of the host in its windows) stands it that high,
// and the next point would take the quiet after it for frames lost. It is
// judged against the first window's earliest delivery (a start's backlog
// draining only stands that one higher).
double handed_early_at_first_point(const CaptureRateLoop& loop, const DeliveryPoint& point) {
  if (loop.before_line.seconds < 0.0) return 0.0;
  const double rate = loop.device_ppm * 1e-6 * 44100.0;
  const double up =
      point.lead_frames - loop.before_line.lead_frames - rate * (point.seconds - loop.before_line.seconds);
  return up > kLineBreakFrames ? up : 0.0;
}

// The window's point on the delivery line, and the device's rate from the
// line once it has enough points. A point off the line by more than a few
// milliseconds of frames means the device's frames were given up or handed
// on in a lump on the way: the line starts afresh from it.
void add_delivery_point(CaptureRateLoop& loop) {
  loop.windows_gathered = 0;
  loop.window_fed = false;
  const DeliveryPoint point{static_cast<double>(loop.window_lead_us - loop.delivery_anchor_us) / 1e6,
                            loop.window_lead};
  const double step = loop.line.empty() ? 0.0 : point.lead_frames - line_lead_at(loop, point.seconds);
  if (std::fabs(step) > kLineBreakFrames) {
    // Frames given up on the way (or handed on beyond the device's own):
    // the device's clock did not change, so the line keeps its rate and
    // goes on from the new point; the frames lost are won back, less those a
    // gathered window's median or a window within the point counted already,
    // and those the point before handed over early.
    for (DeliveryPoint& p : loop.line) p.lead_frames += step;
    loop.held_from.lead_frames += step;
    if (step < 0.0 && !loop.rejoin_line) {
      loop.lost_frames += std::max(0.0, -step - loop.lost_ahead_of_line - loop.handed_early);
    }
  }
  loop.rejoin_line = false;
  loop.handed_early = loop.line.empty() ? handed_early_at_first_point(loop, point) : step > kLineBreakFrames ? step : 0.0;
  loop.before_line.seconds = -1.0;
  loop.lost_ahead_of_line = 0.0;
  loop.lost_in_window = 0.0;
  thin_delivery_line(loop);
  loop.line.push_back(point);
  if (loop.disturbed_seconds < 0.0) loop.disturbed_seconds = std::max(0.0, point.seconds - kGatheredSeconds);
  // A followed line is judged against the rate it gave when it last
  // started afresh: a latency that moves again later (falls back after a
  // rise) tilts the grown line the other way, and is taken over afresh
  // like the first time rather than kept on the line for many minutes.
  const double held_ppm = loop.line_followed ? loop.taken_ppm : loop.device_ppm;
  // The path's latency wanders by tens of frames within seconds, which
  // tilts a line of a few seconds by tens of ppm: the rate found so far
  // stays until the line rules it out for a few windows running, and from
  // then on the line's slope is the device's rate. A latency that walked
  // while the older points were taken bends the line there and widens its
  // wander for as long as they stay on it (minutes, while the line grows):
  // its newer stretches are judged too.
  const bool ruled_out = rule_out_held_rate(loop, held_ppm);
  const double span_seconds = loop.line.back().seconds - loop.line.front().seconds;
  if (span_seconds >= kFewestLineSeconds) {
    const double slope_ppm = delivery_slope(loop.line) / 44100.0 * 1e6;
    loop.ruled_out_windows = ruled_out ? loop.ruled_out_windows + 1 : 0;
    // A fresh line that tells apart the rate the takeover gave took it from
    // a latency that walked while the line before was measured: the rate
    // taken is the one held from then on, and what it let drift is what the
    // level is won back by, once the deliveries depart from it.
    const bool retaken = loop.fresh_lines > 0 && loop.fresh_lines < kFreshLinesAfterTakeover && ruled_out;
    const bool takeover = (loop.ruled_out_windows >= kRuledOutWindows && loop.fresh_lines == 0) || retaken;
    if (takeover) {
      if (!retaken) loop.fresh_lines = kFreshLinesAfterTakeover;
      loop.line_followed = true;
      loop.held_ppm = held_ppm;
      loop.held_seconds = span_seconds;
      loop.held_from = loop.line.front();
      loop.rate_confirmed = false;
      // The level the rate held so far let drift meanwhile is where the
      // cache now stands: where that is nearer the target, the level's
      // correction holds it there from now on; a level drifted away from
      // the target is won back.
      loop.reference = toward_target(loop, loop.smoothed_level);
    }
    if (loop.line_followed) loop.device_ppm = std::clamp(slope_ppm, -kMostPpm, kMostPpm);
    if (loop.fresh_lines > 0) {
      // The line goes on from its newest point: what it found holds until
      // the points from now on span the half minute again. A latency that
      // drifts for tens of seconds looks like a rate to the whole line, and
      // would tilt it for as long as its points stay on it (many minutes);
      // a line started afresh at the takeover and once more half a minute
      // later holds no more of the drift than its last half minute.
      --loop.fresh_lines;
      loop.taken_ppm = loop.device_ppm;
      loop.line.erase(loop.line.begin(), loop.line.end() - 1);
      loop.point_spacing = 1;
      loop.windows_gathered = 0;
      loop.ruled_out_windows = 0;
    }
  }
  // Deliveries that kept departing from the rate held before, further than a
  // latency settles, are the device's own rate.
  if (loop.line_followed && departure_from_held(loop, point) > kMostLatencySettlingFrames) loop.rate_confirmed = true;
}

// Merges the window's earliest delivery into the point being gathered, and
// adds the point once it stands for as many windows as the points are
// apart. A window that tells a loss (its earliest delivery below the line
// by a lost block) while the points stand many windows apart does not wait
// for the point: left to it, up to 16 s later, the frames would stay
// missing that long before they are won back, and losses a few seconds
// apart would keep the cushion that much lower. The frames are won back
// from now on. The windows gathered for the point so far go, and this one
// with them: a point over both sides of the loss, or over its first
// moments, bent the line (a device 300 ppm slow losing a block every 20 s
// read -318 ppm, -313 with those windows gone, -305 when each loss waited
// for its point). The next point, gathered from the next
// window on, steps the line by what its earliest delivery over all its
// windows tells (one window's alone stands lower by the path's wander) and
// adds only what was not counted here. But a whole window's deliveries
// late by a few milliseconds (a sound server's wake-ups held for a second
// or two, no frame lost) stand as low: a later window back within a lost
// block's break of the line the step left shows the frames came after all,
// and they are no longer won back (a path 5 ms late for 2.5 s otherwise
// pulled the ratio 253 ppm and left the level 61 frames high for minutes).
// After a point that stepped up (a path that handed over early what its
// latency held), the windows that deliver nothing for that latency are left
// to the next point, which takes the step down against the step up.
void extend_delivery_line(CaptureRateLoop& loop) {
  if (!loop.own_fed) return;
  loop.own_fed = false;
  if (!loop.rejoin_line && !loop.line.empty() && loop.point_spacing > 1 && loop.handed_early == 0.0) {
    const double seconds = static_cast<double>(loop.own_lead_us - loop.delivery_anchor_us) / 1e6;
    const double off_line = loop.own_lead - line_lead_at(loop, seconds);
    if (loop.lost_in_window > 0.0 && off_line > -kLineBreakFrames) {
      loop.lost_frames = std::max(0.0, loop.lost_frames - loop.lost_in_window);
      loop.lost_ahead_of_line = std::max(0.0, loop.lost_ahead_of_line - loop.lost_in_window);
      loop.lost_in_window = 0.0;
    }
    const double step = off_line + loop.lost_ahead_of_line;
    if (step < -kLineBreakFrames) {
      loop.window_fed = false;
      loop.windows_gathered = 0;
      loop.lost_frames -= step;
      loop.lost_ahead_of_line -= step;
      loop.lost_in_window -= step;
      return;
    }
  }
  if (!loop.window_fed || loop.own_lead > loop.window_lead) {
    loop.window_fed = true;
    loop.window_lead = loop.own_lead;
    loop.window_lead_us = loop.own_lead_us;
  }
  // A point stands for as many windows as the points are apart: their
  // earliest delivery. A line carried across a re-prime rejoins at once.
  if (++loop.windows_gathered >= loop.point_spacing || loop.rejoin_line) add_delivery_point(loop);
}

// A fall of a gathered window's level beyond the path's wander is frames
// lost: they count as there in the level the windows give, and the delivery
// line's next step does not count them again.
void count_gathered_fall(CaptureRateLoop& loop, double fall) {
  if (!(fall > kLineBreakFrames)) return;
  loop.lost_frames += fall;
  loop.lost_ahead_of_line += fall;
}

// Once per window: the window's earliest delivery extends the delivery line;
// its median level, smoothed, against the reference adds the level's
// correction, and against the target level the correction for a level far
// from it.
void close_window(CaptureRateLoop& loop, uint64_t target_frames) {
  const double median = take_median(loop.window);
  const double offset = take_median(loop.window_offsets);
  const bool caught_up = loop.caught_up_in_window;
  loop.caught_up_in_window = false;
  // After a stall longer than the sender or the device is waited for, frames
  // were given up on the way: the line starts afresh, and the level it leaves
  // is the new latency, not a pitch to chase, where it lies toward the
  // target. The reference is the median of the first few windows' medians,
  // so one window caught in the start's own bursts does not set it.
  if (loop.rebase) {
    loop.rebase = false;
    const bool was_gathering = loop.gathering;
    loop.gathering = true;
    loop.gathering_trims = 0;
    loop.reference_medians.clear();
    loop.offset_medians.clear();
    // A re-prime for a cushion lost while the device went on delivering (a
    // loss on the way) leaves its clock as it was: the line goes on, its
    // step down already taken, and what it measured toward the device's
    // rate is kept. Short losses that keep priming the cache again, a train
    // every 20 s, would otherwise keep the line from ever spanning the half
    // minute that tells the rate. The points of windows still being
    // gathered (a start's backlog may tilt them) are not carried.
    if (loop.carry_line) {
      forgive_owed_frames(loop);
      loop.rejoin_line = true;
      if (!was_gathering) loop.carried_seconds = loop.line.empty() ? -1.0 : loop.line.back().seconds;
    } else {
      restart_delivery_line(loop);
    }
    loop.carry_line = false;
  }
  // The first seconds of a source, and those after a stall, carry its start's
  // own backlog on its way through the queues: the line starts after them,
  // with the level's reference.
  if (loop.gathering) {
    // Frames lost meanwhile count as there: a loss while the windows are
    // gathered does not become the level the loop holds. The line may not
    // have the points to tell it yet, but a window's median falls at once
    // by the frames lost, where the path's wander moves it by tens.
    if (loop.reference_medians.empty()) {
      loop.before_line.seconds =
          loop.own_fed ? static_cast<double>(loop.own_lead_us - loop.delivery_anchor_us) / 1e6 : -1.0;
      loop.before_line.lead_frames = loop.own_lead;
      loop.own_fed = loop.window_fed = false;
      // A gap within the first window after the gate's opening has no
      // window before it to step from: the level at the opening stands in.
      // A stall of the host in it makes the path hand over early what its
      // latency held and then pause, which the level does not follow
      // through the sender's catch-up: no loss to tell from that.
      if (loop.opened_level >= 0.0 && !caught_up) count_gathered_fall(loop, loop.opened_level - median);
    } else {
      extend_delivery_line(loop);
      // The first window still holds the gate's own overshoot, and what the
      // governor trimmed since the last window was taken on purpose. A loss
      // is a step from one window to the next: the path's latency settling
      // after a start drains the level by tens of frames a window for
      // seconds, which summed over the windows is no loss.
      if (loop.reference_medians.size() >= 2) {
        count_gathered_fall(loop, loop.reference_medians.back() -
                                      (median + loop.lost_frames + static_cast<double>(loop.gathering_trims)));
      }
    }
    loop.gathering_trims = 0;
    loop.reference_medians.push_back(median + loop.lost_frames);
    loop.offset_medians.push_back(offset);
    if (loop.reference_medians.size() < kReferenceWindows) {
      loop.target_ppm = loop.device_ppm;
      return;
    }
    std::sort(loop.reference_medians.begin(), loop.reference_medians.end());
    std::sort(loop.offset_medians.begin(), loop.offset_medians.end());
    loop.smoothed_level = loop.reference_medians[kReferenceWindows / 2] - loop.lost_frames;
    // The cache was just primed to its target, and stands a packet or two
    // below it once the sender and the worker hold theirs: where the level
    // stands now is where it stands with the cache at its target. A start's
    // own backlog still on its way through the queues would set it too
    // high: never above the level the target itself gives.
    const double at_target = static_cast<double>(target_frames) + loop.offset_medians[kReferenceWindows / 2];
    const double gathered = loop.reference_medians[kReferenceWindows / 2];
    if (loop.target_level < 0.0) loop.target_level = std::min(gathered, at_target);
    // A gap while the windows were gathered left the level that far below
    // where the gate's opening put it: the cushion it took is lost. The
    // opening puts it below where the cache at its target does by what the
    // sender takes at once beyond the gate's headroom (its first packets),
    // up to about that share of the target: judged against the target, a
    // path's latency rising a few ms meanwhile would read as a cushion lost.
    // A start's backlog still on its way through the queues would set it
    // too high: never above the target's level.
    const double opened = loop.opened_level < 0.0 ? at_target : std::min(at_target, loop.opened_level);
    loop.opened_level = -1.0;
    if (loop.smoothed_level < opened - kLostShareOfTarget * static_cast<double>(target_frames)) {
      loop.cushion_lost = true;
    }
    loop.reference = toward_target(loop, gathered);
    loop.gathering = false;
    // The gathered windows' points carry the start's own backlog draining
    // through the queues (a hundred frames a second and more), which would
    // tilt the line and widen its wander for as long as they stay on it:
    // they served only to tell a loss meanwhile, and the line goes on from
    // its newest point, and from those it carried across a re-prime.
    const auto gathered_from = std::find_if(loop.line.begin(), loop.line.end(), [&loop](const DeliveryPoint& p) {
      return p.seconds > loop.carried_seconds;
    });
    if (gathered_from != loop.line.end()) loop.line.erase(gathered_from, loop.line.end() - 1);
    loop.reference_medians.clear();
    loop.offset_medians.clear();
    loop.target_ppm = loop.device_ppm;
    return;
  }
  extend_delivery_line(loop);
  // The windows after the first short one are judged against where the
  // cache stood before the fall, and never against a level above where the
  // cache stands at its target: a level that stood above it (a fast
  // device's drift being won back) and fell to about it lost no cushion.
  const double before = loop.short_windows > 0 ? loop.level_before_fall : loop.smoothed_level;
  const double stood = loop.target_level < 0.0 ? before : std::min(before, loop.target_level);
  if (median < stood - kLostShareOfTarget * static_cast<double>(target_frames)) {
    if (loop.short_windows++ == 0) loop.level_before_fall = stood;
    if (loop.short_windows >= kShortWindows) loop.cushion_lost = true;
  } else {
    loop.short_windows = 0;
  }
  loop.smoothed_level += kLevelSmoothingPerWindow * (median - loop.smoothed_level);
  const double level_ppm =
      std::clamp(kLevelPpmPerFrame * (loop.smoothed_level - loop.reference), -kMostLevelPpm, kMostLevelPpm);
  const double rest_ppm = loop.device_ppm + level_ppm + far_from_target_ppm(loop, target_frames);
  loop.target_ppm = std::clamp(rest_ppm + lost_frames_ppm(loop), -kMostPpm, kMostPpm);
  loop.lost_ppm = loop.target_ppm - std::clamp(rest_ppm, -kMostPpm, kMostPpm);
}

// Where the level stood before the sender fell behind: the smoothed level,
// or, while the first windows after a start or a rebase are gathered, the
// median of those gathered so far (a gap there leaves the sender just as
// late), or, within the first of them, the median of its levels measured
// before the fall (a gap just after the gate opened, unseen otherwise, left
// the sender late until the windows gathered after the catch-up's rebase
// found the cushion lost, seconds later); not known before any of them.
std::optional<double> level_before_catch_up(const CaptureRateLoop& loop) {
  if (!loop.gathering) return loop.smoothed_level;
  if (loop.reference_medians.empty()) {
    if (loop.window.empty()) return std::nullopt;
    std::vector<int64_t> measured = loop.window;
    return take_median(measured);
  }
  std::vector<double> gathered = loop.reference_medians;
  std::sort(gathered.begin(), gathered.end());
  return gathered[gathered.size() / 2];
}

// True when this pull's level counts: the sender is not catching up on
// a stall the level cannot see the whole of. Follows the usual backlog; one
// that stands with the level a quarter of the target below where it stood
// is a lateness the capture cannot win back (see kLostShareOfTarget).
bool measurable_pull(CaptureRateLoop& loop, int64_t owed, int64_t level, uint64_t target_frames) {
  const double packets = static_cast<double>(owed);
  const double mark = loop.usual_owed + (loop.catch_up_pulls > 0 ? kBackAtUsualPackets : kCatchUpOwedPackets);
  if (!loop.owed_known || packets <= mark) {
    loop.usual_owed = loop.owed_known ? loop.usual_owed + (packets - loop.usual_owed) / kWindowPackets : packets;
    loop.owed_known = true;
    loop.catch_up_pulls = 0;
    return true;
  }
  loop.caught_up_in_window = true;
  if (++loop.catch_up_pulls < kMostCatchUpPulls) return false;
  const std::optional<double> stood = level_before_catch_up(loop);
  if (stood && static_cast<double>(level) < *stood - kLostShareOfTarget * static_cast<double>(target_frames)) {
    loop.cushion_lost = true;
  }
  loop.usual_owed = packets;
  loop.catch_up_pulls = 0;
  loop.rebase = true;
  return true;
}

void move_ratio(DdrCache& c, uint64_t cached, int64_t now_us) {
  CaptureRateLoop& loop = c.rate_loop;
  // (A loop started afresh at a re-bind has seen none of the cache's trims.)
  if (loop.gathering && loop.trims_seen != 0) loop.gathering_trims += c.trimmed_frames - loop.trims_seen;
  // What the cache trimmed since the opening (a burst the path handed over
  // after it) left the level that much lower on purpose.
  if (loop.opened_level >= 0.0 && loop.trims_seen != 0) {
    loop.opened_level -= static_cast<double>(c.trimmed_frames - loop.trims_seen);
  }
  loop.trims_seen = c.trimmed_frames;
  const int64_t owed = owed_packets(loop, now_us);
  const int64_t level = static_cast<int64_t>(cached) + in_flight_frames(loop, now_us) -
                        owed * static_cast<int64_t>(kPacketFrames);
  // A lump the path handed over as the gate opened holds what the path's
  // latency held, which the path's pause after it takes back: no level to
  // measure a fall from.
  if (loop.pulled_packets == 0) loop.opened_level = c.lump_frames == 0 ? static_cast<double>(level) : -1.0;
  if (measurable_pull(loop, owed, level, c.target_frames)) {
    loop.window.push_back(level);
    loop.window_offsets.push_back(level - static_cast<int64_t>(cached));
  }
  ++loop.pulled_packets;
  if (loop.window.size() == kWindowPackets) close_window(loop, c.target_frames);
  c.ratio_target = 1.0 + loop.target_ppm * 1e-6;
  c.ratio += std::clamp(c.ratio_target - c.ratio, -kStepPerPacket, kStepPerPacket);
  count_lost_frames_won(loop, c.ratio);
}

uint32_t adaptive_target_ms(const DdrCache& c, uint64_t cached, uint64_t low) {
  const uint32_t base = std::max<uint32_t>(60, c.live_target_config_ms);
  uint32_t ms = base;
  if (c.low_streak >= 30 || c.critical_streak >= 8) {
    ms = 100;
  } else if (c.low_streak >= 15 || c.critical_streak >= 4) {
    ms = 80;
  }
  if (cached >= low && c.above_count >= 20) ms = base;
  return ms;
}

}  // namespace

void note_capture_delivery(CaptureRateLoop& loop, uint64_t frames, int64_t now_us, int64_t made_us) {
  if (!loop.fed) loop.delivery_anchor_us = made_us;
  // A device silent beyond what it is waited for starts the line afresh,
  // also where the pulls that would have seen it waited for a shut gate.
  if (loop.fed && now_us - loop.last_feed_us > kMostInFlightUs) loop.carry_line = false;
  loop.fed = true;
  loop.last_feed_us = now_us;
  loop.fed_frames += frames;
  // A block is never early, only late: the window's greatest lead is its
  // on-time delivery, whatever bursts and wake-ups delayed the rest.
  const double lead =
      static_cast<double>(loop.fed_frames) - static_cast<double>(made_us - loop.delivery_anchor_us) * 44100.0 / 1e6;
  if (!loop.own_fed || lead > loop.own_lead) {
    loop.own_fed = true;
    loop.own_lead = lead;
    loop.own_lead_us = made_us;
  }
}

double delivery_slope(std::span<const DeliveryPoint> line) {
  if (line.size() < 2) return 0.0;
  const DeliveryPoint centre = line_centre(line);
  double covariance = 0.0, variance = 0.0;
  for (const DeliveryPoint& p : line) {
    covariance += (p.seconds - centre.seconds) * (p.lead_frames - centre.lead_frames);
    variance += (p.seconds - centre.seconds) * (p.seconds - centre.seconds);
  }
  return variance > 0.0 ? covariance / variance : 0.0;
}

double delivery_slope_bound(std::span<const DeliveryPoint> line) {
  if (line.size() < 2) return 0.0;
  const DeliveryPoint centre = line_centre(line);
  const double slope = delivery_slope(line);
  double wander = 0.0, spread = 0.0, variance = 0.0;
  for (const DeliveryPoint& p : line) {
    const double off = p.seconds - centre.seconds;
    wander = std::max(wander, std::fabs(p.lead_frames - centre.lead_frames - slope * off));
    spread += std::fabs(off);
    variance += off * off;
  }
  return variance > 0.0 ? wander * spread / variance : 0.0;
}

double capture_standing_level(const CaptureRateLoop& loop, uint64_t target_frames) {
  if (loop.target_level < 0.0) return static_cast<double>(target_frames);
  return static_cast<double>(target_frames) + loop.smoothed_level - loop.target_level;
}

void update_ddr_rate_control(DdrCache& c, int64_t now_us) {
  const uint64_t cached = ddr_cached_frames(c);
  const uint64_t target = c.target_frames;
  const uint64_t low = std::max<uint64_t>(704, target * 55 / 100);
  const uint64_t critical = std::max<uint64_t>(176, target * 18 / 100);
  if (cached < low) {
    ++c.low_streak;
    c.above_count = 0;
  } else {
    c.low_streak = c.low_streak > 0 ? c.low_streak - 1 : 0;
    ++c.above_count;
  }
  if (cached < critical) {
    ++c.critical_streak;
  } else {
    c.critical_streak = c.critical_streak > 0 ? c.critical_streak - 1 : 0;
  }
  if (c.governor.enabled) {
    c.target_frames = std::max<uint64_t>(352, c.governor.target_frames);
    c.target_ms = static_cast<uint32_t>(std::max<uint64_t>(1, (c.target_frames * 1000 + 44099) / 44100));
  } else if (!c.rate_controlled) {
    // A capture's target stays where it was configured: raising it would
    // have to be paid for in pitch, and bursts would keep moving it.
    c.target_ms = adaptive_target_ms(c, cached, low);
    c.target_frames = std::max<uint64_t>(1408, static_cast<uint64_t>(c.target_ms) * 44100 / 1000);
  }
  c.error_frames = static_cast<int64_t>(cached) - static_cast<int64_t>(c.target_frames);
  if (c.rate_controlled) {
    move_ratio(c, cached, now_us);
  } else {
    c.ratio = c.ratio_target = 1.0;
  }
  publish_ddr_stats(c);
}
