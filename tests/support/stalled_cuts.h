#pragma once
// A break in the received audio (a step in the tone, frames missing from a
// file) is the program's fault unless it cut the audio there because the
// host stalled. A stall longer than the latency the receiver keeps leaves the
// sender later than the receiver can play: its clock gives the excess up and
// the cache drops as much audio, so that the stream is not that late for the
// rest of the session. Such a cut is excused when the program's own figures
// show that give-up shortly before the break was heard, and the host stalled,
// within the lateness it gave up, for at least the audio it gave up (without
// the stall the sender would have stayed within the latency). A break with
// no give-up near it, or one the stalls do not cover, stays a failure.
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
inline int64_t stalled_before(const StreamJump& j, int64_t latency_ns) {
  return host_stalled_ns(j.seen_ns - latency_ns - frames_ns(j.given_up_frames) - kJumpSeenLateNs, j.seen_ns);
}

// The stalls explain the audio the jump's clock gave up: without them the
// sender would have stayed within the latency.
inline bool stalls_explain(const StreamJump& j, int64_t latency_ns) {
  return j.given_up_frames > 0 && stalled_before(j, latency_ns) >= frames_ns(j.given_up_frames);
}

// The audio the sender's clock gave up in [from_ns, to_ns] that the host's
// stalls explain, in frames.
inline uint64_t stalled_given_up_frames(const std::vector<StreamJump>& jumps, int64_t latency_ns, int64_t from_ns,
                                        int64_t to_ns) {
  uint64_t frames = 0;
  for (const StreamJump& j : jumps) {
    if (j.seen_ns >= from_ns && j.seen_ns <= to_ns && stalls_explain(j, latency_ns)) frames += j.given_up_frames;
  }
  return frames;
}

// Why the break heard at `heard_ns` is not excused; empty when it is.
inline std::string unexcused_cut_text(int64_t heard_ns, const std::vector<StreamJump>& jumps, int64_t latency_ns,
                                      int64_t from_ns) {
  std::string seen;
  for (const StreamJump& j : jumps) {
    if (j.given_up_frames == 0 || j.seen_ns < heard_ns - 2 * latency_ns - kJumpSeenLateNs ||
        j.seen_ns > heard_ns + kJumpSeenLateNs) {
      continue;
    }
    if (stalls_explain(j, latency_ns)) return {};
    seen += "; the sender's clock gave up " + std::to_string(frames_ns(j.given_up_frames) / 1'000'000) + " ms " +
            stream_jump_text(j, from_ns) + " while the host stalled " +
            std::to_string(stalled_before(j, latency_ns) / 1'000'000) + " ms before it";
  }
  char at[64];
  std::snprintf(at, sizeof at, "heard at %+.2f s", static_cast<double>(heard_ns - from_ns) / 1e9);
  return std::string(at) + (seen.empty() ? "; the sender gave no audio up near it" : seen);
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
