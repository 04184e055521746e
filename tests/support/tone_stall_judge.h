#pragma once
// The tone a worker run sent to the receiver emulator is unbroken but where
// the sender cut audio because the host stalled (see stalled_cuts.h): every
// step above kToneMaxStep must be such a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "support/host_stall_witness.h"
#include "support/stalled_cuts.h"
#include "support/starvation_report.h"
#include "support/stream_jump_watch.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

namespace playback_test {

// The breaks in the tone that no host stall excuses, each with why; empty
// when there are none. A break is a step in its samples or a cut in time
// (cuts_against_the_clock): a tone cut by whole periods runs on without a
// step, and only the clock shows what it lost. `arrivals_ns` holds each
// decoded packet's arrival on the steady clock (the first `timed_packets`
// are judged against the clock), `latency_ns` the latency the stream
// announced, `stalls` the host's stalls over the run, `from_ns` its start,
// and `starved` when the sender's threads stood with no core while other
// programs held the cores: a starved sender falls behind as a stalled one
// does, and its cuts are held to the same rule (the starvation and stalls
// before a give-up outlast the latency by the audio given up, the cut is no
// longer than it). The cuts in time that rule does not excuse may add up to
// `starved_frames`, the time the tone's producer stood with no core while
// other programs held the cores: on a host starved several times over, the
// watch of the sender's cuts is starved too and sees a give-up long after
// its cut is heard.
inline std::string unexcused_tone_breaks(const ToneJudgement& tone, const std::vector<int64_t>& arrivals_ns,
                                         size_t timed_packets, uint64_t frames_per_packet,
                                         const std::vector<duv_test::StreamJump>& jumps, int64_t latency_ns,
                                         int64_t from_ns, const std::vector<duv_test::HostStall>& stalls,
                                         const std::vector<duv_test::HostStall>& starved, uint64_t starved_frames) {
  std::vector<duv_test::HostStall> held = stalls;
  held.insert(held.end(), starved.begin(), starved.end());
  std::string text;
  for (const ToneStep& step : tone.breaks) {
    const uint64_t packet = step.frame / frames_per_packet;
    const std::string why =
        packet < arrivals_ns.size()
            ? duv_test::unexcused_cut_text(arrivals_ns[packet], 0, jumps, latency_ns, from_ns, held)
            : "no packet holds it";
    if (!why.empty()) {
      text += "step of " + std::to_string(step.size) + " at frame " + std::to_string(step.frame) + ": " + why + "\n";
    }
  }
  if (tone.break_count > tone.breaks.size()) {
    text += std::to_string(tone.break_count - tone.breaks.size()) + " more steps, too many to be cuts\n";
  }
  const std::vector<int64_t> timed(
      arrivals_ns.begin(), arrivals_ns.begin() + static_cast<ptrdiff_t>(std::min(timed_packets, arrivals_ns.size())));
  uint64_t starved_cuts = 0;
  std::string starved_text;
  for (const duv_test::ClockCut& cut : duv_test::cuts_against_the_clock(timed, frames_per_packet)) {
    const std::string why =
        duv_test::unexcused_cut_text(arrivals_ns[cut.packet], cut.frames, jumps, latency_ns, from_ns, held);
    if (why.empty()) continue;
    starved_cuts += cut.frames;
    starved_text += "cut in time at packet " + std::to_string(cut.packet) + ": " + why + "\n";
  }
  if (starved_cuts > starved_frames) {
    text += starved_text + std::to_string(starved_cuts) + " frames of cuts in time no stall excuses, against " +
            std::to_string(starved_frames) + " the producer stood starved\n";
  }
  return text;
}

// Judges the tone's breaks of the run [from_ns, to_ns] and prints them, with
// the sender's cuts and the host's stalls, when there are any. The packets
// that arrived after `stopped_ns` (a user's stop, or to_ns) are judged by
// their samples alone: a stop ends the stream's time.
inline void expect_tone_unbroken_but_for_stalled_cuts(const ToneJudgement& tone, const ReceiverEmulator& emulator,
                                                      const duv_test::StreamJumpWatch& watch, int64_t from_ns,
                                                      int64_t to_ns, int64_t stopped_ns,
                                                      const std::vector<duv_test::HostStall>& starved, uint64_t starved_frames) {
  const std::vector<duv_test::StreamJump> jumps = watch.jumps();
  const std::vector<int64_t> arrivals = received_arrivals_ns(emulator);
  size_t timed_packets = arrivals.size();
  while (timed_packets > 0 && arrivals[timed_packets - 1] > stopped_ns) --timed_packets;
  const std::vector<duv_test::ClockCut> in_time = duv_test::cuts_against_the_clock(
      std::vector<int64_t>(arrivals.begin(), arrivals.begin() + static_cast<ptrdiff_t>(timed_packets)), 352);
  uint64_t lost = 0;
  for (const duv_test::ClockCut& cut : in_time) lost += cut.frames;
  const std::string breaks = std::to_string(tone.break_count) + " steps above " + std::to_string(kToneMaxStep) +
                             ", the largest " + std::to_string(tone.max_step) + " at frame " +
                             std::to_string(tone.max_step_frame) + "; " + std::to_string(in_time.size()) +
                             " cuts in time, " + std::to_string(lost) + " frames; " +
                             duv_test::stream_jumps_text(jumps, from_ns) + "; " +
                             duv_test::host_stalls_text(from_ns, to_ns) + "; the sender starved " +
                             std::to_string(duv_test::stalled_ns_of(starved, from_ns, to_ns) / 1'000'000) +
                             " ms while other programs held the cores";
  if (tone.break_count > 0 || !in_time.empty()) std::cout << "[ measured ] " << breaks << std::endl;
  EXPECT_EQ(unexcused_tone_breaks(tone, arrivals, timed_packets, 352, jumps, announced_latency_ns(emulator), from_ns,
                                  duv_test::host_stalls_between(from_ns, to_ns), starved, starved_frames),
            "")
      << breaks << "; " << received_sequence_text(emulator, tone.max_step_frame) << "; " << duv_test::host_load_text();
}

}  // namespace playback_test
