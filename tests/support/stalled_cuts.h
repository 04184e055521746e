#pragma once
// A break in the received audio (a step in the tone, frames missing from a
// file, time the stream lost against the clock) is the program's fault unless
// it cut the audio there because the host stalled. The receiver plays what
// arrives up to its latency late, so a sound sender keeps that much lateness
// and gives up only what a stall left beyond it: its clock gives the excess
// up and the cache drops as much audio, so that the stream is not that late
// for the rest of the session. Such a cut is excused when the program's own
// figures show that give-up shortly before the break was heard, the host
// stalled, within the lateness it gave up, for at least the latency and the
// audio it gave up together (without the stall the sender would have stayed
// within the latency), and the cut is no longer than the audio given up. A
// break with no give-up near it, one the stalls do not cover or one longer
// than its give-up stays a failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/host_stall_witness.h"
#include "support/stream_jump_watch.h"

namespace duv_test {

// The watch sees a give-up at its next look, 10 ms on, later when it was
// frozen with the rest; the cut is heard once the clock has won back part of
// the lateness it kept (the latency, at four times real time) and the
// packets queued before the cut have left.
inline constexpr int64_t kJumpSeenLateNs = 250'000'000;

// The audio `frames` last, in ns.
inline int64_t frames_ns(uint64_t frames) { return static_cast<int64_t>(frames * 1'000'000'000 / 44100); }

// What the host stalled within the lateness the jump's clock gave up: from
// when the sender was last on time (the latency and the audio it gave up
// before the look that saw it) to that look.
inline int64_t stalled_before(const StreamJump& j, int64_t latency_ns, const std::vector<HostStall>& stalls) {
  return stalled_ns_of(stalls, j.seen_ns - latency_ns - frames_ns(j.given_up_frames) - kJumpSeenLateNs, j.seen_ns);
}

// A packet's time: the sender may be that late already when the host
// freezes it (it wakes for a packet that fell due), and the cut is found to
// a packet.
inline constexpr uint64_t kCutPacketFrames = 352;

// The stalls explain the audio the jump's clock gave up: they outlasted the
// latency by that much (less the packet the sender may have been late
// already), so that without them the sender would have stayed within the
// latency.
inline bool stalls_explain(const StreamJump& j, int64_t latency_ns, const std::vector<HostStall>& stalls) {
  return j.given_up_frames > 0 && stalled_before(j, latency_ns, stalls) + frames_ns(kCutPacketFrames) >=
                                      latency_ns + frames_ns(j.given_up_frames);
}

// A cut of `cut_frames` (0 when its length is not known) is no longer than
// the audio the jump gave up, to a packet.
inline bool no_longer_than_given_up(const StreamJump& j, uint64_t cut_frames) {
  return cut_frames <= j.given_up_frames + kCutPacketFrames;
}

// The audio the sender's clock gave up in [from_ns, to_ns] that the host's
// stalls explain, in frames.
inline uint64_t stalled_given_up_frames(const std::vector<StreamJump>& jumps, int64_t latency_ns, int64_t from_ns,
                                        int64_t to_ns, const std::vector<HostStall>& stalls) {
  uint64_t frames = 0;
  for (const StreamJump& j : jumps) {
    if (j.seen_ns >= from_ns && j.seen_ns <= to_ns && stalls_explain(j, latency_ns, stalls)) {
      frames += j.given_up_frames;
    }
  }
  return frames;
}

// Why a cut of `cut_frames` (0 when its length is not known) heard at
// `heard_ns` is not excused; empty when it is.
inline std::string unexcused_cut_text(int64_t heard_ns, uint64_t cut_frames, const std::vector<StreamJump>& jumps,
                                      int64_t latency_ns, int64_t from_ns, const std::vector<HostStall>& stalls) {
  std::string seen;
  for (const StreamJump& j : jumps) {
    if (j.given_up_frames == 0 || j.seen_ns < heard_ns - 2 * latency_ns - kJumpSeenLateNs ||
        j.seen_ns > heard_ns + kJumpSeenLateNs) {
      continue;
    }
    if (stalls_explain(j, latency_ns, stalls) && no_longer_than_given_up(j, cut_frames)) return {};
    seen += "; the sender's clock gave up " + std::to_string(frames_ns(j.given_up_frames) / 1'000'000) + " ms " +
            stream_jump_text(j, from_ns) + " while the host stalled " +
            std::to_string(stalled_before(j, latency_ns, stalls) / 1'000'000) + " ms before it";
  }
  char at[96];
  std::snprintf(at, sizeof at, "a cut of %llu frames heard at %+.2f s", static_cast<unsigned long long>(cut_frames),
                static_cast<double>(heard_ns - from_ns) / 1e9);
  return std::string(at) + (seen.empty() ? "; the sender gave no audio up near it" : seen);
}

// A cut in time: from packet `packet` on, the audio received up to each
// arrival stays `frames` further behind the clock than before it (the
// receiver plays that much silence, or the sender skipped that much time).
struct ClockCut {
  uint64_t packet = 0;
  uint64_t frames = 0;
};

// The program's clocks correct the stream's rate by 1000 ppm at the most (the
// receiver's, by 10), and a packet may leave up to a packet late without the
// stream losing time. The allowance stays below the shortest cut of whole
// periods of the 1 kHz tone (441 frames, 10 ms) over the second a look spans:
// a packet and 44 frames.
inline constexpr double kClockRateTolerance = 0.001;

// The cuts in time of a stream of packets of `frames_per_packet` frames each,
// counted against the clock of their arrivals: the audio received up to a
// packet against the time since the first. A host stall delays packets that
// the sender then sends faster than real time until it is back on its
// clock: a lag that comes back is no cut, only one that lasts to the end
// (the lowest lag from a packet on). Whole periods of a tone cut out of the
// stream show here, though its samples run on without a step.
inline std::vector<ClockCut> cuts_against_the_clock(const std::vector<int64_t>& arrivals_ns,
                                                    uint64_t frames_per_packet) {
  std::vector<ClockCut> cuts;
  const size_t n = arrivals_ns.size();
  if (n < 2) return cuts;
  std::vector<double> lasting_lag(n);
  double lowest = 0;
  for (size_t k = n; k-- > 0;) {
    const double lag = static_cast<double>(arrivals_ns[k] - arrivals_ns[0]) * 44100 / 1e9 -
                       static_cast<double>(frames_per_packet * k);
    lowest = k + 1 == n ? lag : std::min(lowest, lag);
    lasting_lag[k] = lowest;
  }
  size_t base = 0;
  for (size_t k = 1; k < n; ++k) {
    const double drift = kClockRateTolerance * static_cast<double>(frames_per_packet * (k - base));
    const double rise = lasting_lag[k] - lasting_lag[base];
    if (rise > static_cast<double>(frames_per_packet) + drift) {
      cuts.push_back({k, static_cast<uint64_t>(rise)});
      base = k;
    } else if (arrivals_ns[k] - arrivals_ns[base] >= 1'000'000'000) {
      base = k;  // a second's drift is the rate control's, never a cut
    }
  }
  return cuts;
}

// Every cut the program made in the run, for a failure message.
inline std::string stream_jumps_text(const std::vector<StreamJump>& jumps, int64_t from_ns) {
  if (jumps.empty()) return "the sender cut no audio";
  std::string text = "the sender's cuts:";
  for (const StreamJump& j : jumps) text += " [" + stream_jump_text(j, from_ns) + "]";
  return text;
}

// The received audio against what was sent: equal frame for frame but for
// cuts, each a run of up to `max_skip` frames of the expected missing from
// the received; frames of the received past the expected's end must be zero.
// A cut may run to the expected's end: the audio's last frames were dropped,
// and what the received holds after the cut is the zero padding of its last
// packet.
struct AudioCut {
  uint64_t frame = 0;    // the received frame where the expected jumps ahead
  uint64_t skipped = 0;  // the frames it jumps
};
struct CutMatch {
  std::vector<AudioCut> cuts;
  uint64_t departs_at = UINT64_MAX;  // the received frame that is neither, or UINT64_MAX
};

inline CutMatch match_with_cuts(const std::vector<int16_t>& received, const std::vector<int16_t>& expected,
                                uint64_t max_skip) {
  const uint64_t received_frames = received.size() / 2, expected_frames = expected.size() / 2;
  const auto same = [&](uint64_t r, uint64_t e) {
    if (e >= expected_frames) return received[2 * r] == 0 && received[2 * r + 1] == 0;
    return received[2 * r] == expected[2 * e] && received[2 * r + 1] == expected[2 * e + 1];
  };
  // A skip is taken when the next packet's worth of frames (or all that is
  // left) agrees with the expected after it.
  const auto agrees = [&](uint64_t r, uint64_t e) {
    const uint64_t n = std::min<uint64_t>(352, received_frames - r);
    for (uint64_t k = 0; k < n; ++k) {
      if (!same(r + k, e + k)) return false;
    }
    return true;
  };
  CutMatch m;
  uint64_t offset = 0;
  for (uint64_t r = 0; r < received_frames; ++r) {
    if (same(r, r + offset)) continue;
    uint64_t skip = 1;
    while (skip <= max_skip && r + offset + skip <= expected_frames && !agrees(r, r + offset + skip)) ++skip;
    if (skip > max_skip || r + offset + skip > expected_frames) {
      m.departs_at = r;
      return m;
    }
    m.cuts.push_back({r, skip});
    offset += skip;
  }
  return m;
}

}  // namespace duv_test
