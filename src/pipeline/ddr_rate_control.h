#pragma once
// The state of a loopback capture's rate control. The ratio follows the
// device's own rate, measured from its timestamps: the frames it delivered
// against the monotonic clock (the sender's), as a straight line fitted to a
// point per second at first, and as the line grows to points further apart,
// up to one every 16 s over 16 minutes: a device a few ppm off departs from
// the sender's clock by no more than the path's wander over a minute, but by
// hundreds of frames over many. Each block is timed by the device's own clock where it
// gives one (carried through the reservoir and the bridge), which no queue
// or thread of ours delays, else by its arrival at the cache. A capture
// device's clock differs from the sender's by a
// few hundred ppm at most, which moves the line by a few frames a second; a
// busy machine delivers the capture in bursts, and wakes the sender late,
// which move the raw figures by thousands of frames within a fraction of a
// second. A block is never early, only late: so each second's point is the
// block that arrived furthest ahead of the sender's clock, which bursts and
// late wake-ups do not move, and a block size that beats against the
// sender's packets does not alias into. Even those earliest arrivals move
// with the latency of the path upstream (the sound server's and the
// bridge's), by tens of frames within seconds on a busy machine, which
// tilts a short line by tens of ppm, and drift steadily by a hundred frames
// and more over a capture's first half minute, as straight as a rate. So the
// line is trusted only over half a minute or more, and the rate found so far
// holds until the line tells it apart beyond what its points' wander could
// tilt it and departs from it across its span by more than such a drift,
// three windows running. A latency that walked while the line's older
// points were taken bends the line there and widens its wander for as long
// as they stay on it (minutes, while it grows): so a stretch of its newest
// points spanning half a minute or more may tell the rate apart too, and
// the points before it go. The line's slope is followed from then on, so a
// device on the sender's clock is read at 1, one a few hundred ppm off found
// within a minute and one a few ppm off within a quarter of an hour. The
// second's median of the cache's level (counting the frames the device made
// since the last block came as already there), smoothed over a few, against
// the level the cache stood at over its first seconds, adds a small bounded
// correction that keeps the cache where it started against what the fit
// misses, or, once the line took over from a rate it ruled out, where the
// line found it if that is nearer the level it stood at with the cache at
// its target (where it stood over the first windows after the cache was
// primed); the read ratio moves by at most 50 ppm per second. Once the
// line has told the device's rate, a level further from that target level
// than 10 % of the target (what a rate hundreds of ppm off lets drift
// before the line can tell) is won back within a minute or two, but no
// more of it than the rate held before could have let drift over the
// line's span: a latency drift looks like a rate to the line, and leaves
// the level where it moved it. Nor is it won back at more than a few tens
// of ppm until the deliveries departed from the rate held before by more
// than a path's latency settles (18 ms): while a latency rises for a minute
// it looks like the rate the line took, and winning back the level it moved
// would pull the pitch that much beyond that rate. Nor at more
// than the ratio could still come back from at its pace within two minutes
// of the start or the gap the line began after (tapering to the few tens of
// ppm as they run out): a rate told that
// late (a latency drift hid it, or it lies near what the deliveries must
// depart by) leaves no time for so large a correction to be over before the
// ratio is to stand at the device's rate, so what it let drift is won back
// at the few tens of ppm over minutes instead, the level well within the
// cache's band meanwhile. The line starts afresh when its rate is taken,
// and once more half a minute later, so a drift it took for a rate stays on
// it for no longer than that; where that second start tells the rate taken
// apart, the rate is taken over from it as at the first. A level that falls
// by more than a quarter of the target within a window or two and stays
// there is frames the device never made: the cache is primed again
// (pipeline/live_cache_reprime.h), the line going on across it; the fall
// is measured from where the level stood, or from the target level where
// that is lower (a level above it is an excess being won back, no
// cushion); while the windows after the gate's opening are gathered, from
// where the opening left it (less what the cache trimmed since), also for
// the first of them, which has no window before it to step from. A held
// path's lump that meets the
// re-primed gate also hands over early what the path's latency held, and
// nothing for that latency after: the gate keeps the lump until the path
// delivers again, so that pause is no fall the windows gathered after the
// re-prime take for a gap.
// Frames the device made that never reached the cache (a sound server's
// overflow drops a block and only flags it) are a step down of the line:
// the line keeps its rate and goes on from there, and the frames are won
// back at up to the ratio's bound, 1000 ppm, within half a minute or so
// (also when the step came while the first windows were gathered), braked
// so that the ratio's way back at its pace wins the last of them and no
// more. A window tells the step at once, though the line's points stand up
// to 16 windows apart: losses a few seconds apart would otherwise hold the
// cushion that much lower, each waiting for the next point. A level that
// has stood further than a quarter of the target from the target level for
// half a minute, whatever moved it (a path's latency that rose and stayed
// while the windows after a re-prime were gathered), is won back at up to
// 500 ppm like a level an off-clock device let drift, and within the same
// time. A
// followed line that departs from the rate it gave when it last started
// afresh is taken over afresh, so a latency that falls back after a rise
// leaves the line within a minute or so of the fall's end.
// A starved machine also holds frames between the device and the cache (in
// the reservoir and the queues) while a few still trickle through: then the
// cache runs dry, the sender is owed packets the level cannot account for,
// and the worker's catch-up packs most of a window's pulls into that deficit.
// Pulls made while the sender is owed well beyond its usual backlog, and
// until it is back at it, are therefore not measured: the loop holds its
// ratio through a stall and its catch-up instead of winding up on them. A stall beyond what the sender or
// the device is waited for starts the line afresh (frames were given up),
// the rate found so far held meanwhile, and the level it leaves becomes the
// reference only where that lies toward the target level: what a stall
// handed over at once stays an excess the governor trims.
#include <cstdint>
#include <span>

#include "pipeline/capture_rate_loop.h"
#include "pipeline/ddr_cache_state.h"

// Notes a block of `frames` fed to the cache at `now_us`, whose first frame
// the device made at `made_us` (its own clock's time when it gives one, else
// `now_us`).
void note_capture_delivery(CaptureRateLoop& loop, uint64_t frames, int64_t now_us, int64_t made_us);
// The slope of the least-squares line through the points, in frames per
// second; 0 for fewer than two points or points all at one time.
[[nodiscard]] double delivery_slope(std::span<const DeliveryPoint> line);

// How far the slope of the points' line may lie from the true rate when
// each point stands off the true line by no more than the farthest one stands
// off the fitted line: that wander, times the sum of the points' distances
// from their mean time, over the sum of their squares (the most a wander of
// that size can tilt a least-squares line).
[[nodiscard]] double delivery_slope_bound(std::span<const DeliveryPoint> line);

// Where the cache stands once bursts caught up, in frames: the cache's
// target plus how far the smoothed level stands from the level with the
// cache at its target; the cache's target while nothing is measured yet.
[[nodiscard]] double capture_standing_level(const CaptureRateLoop& loop, uint64_t target_frames);

// Before every packet a pull makes once the startup gate opened: streaks,
// adaptive target and the read ratio (exactly 1 when the cache is not rate
// controlled).
void update_ddr_rate_control(DdrCache& cache, int64_t now_us);
