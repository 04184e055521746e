#pragma once
// The tone a worker run sent to the receiver emulator is unbroken but where
// the sender cut audio because the host stalled (see stalled_cuts.h): every
// step above kToneMaxStep must be such a cut.
#include <gtest/gtest.h>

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
// when there are none. `arrivals_ns` holds each decoded packet's arrival on
// the steady clock, `latency_ns` the latency the stream announced, `from_ns`
// the start of the judged run.
inline std::string unexcused_tone_breaks(const ToneJudgement& tone, const std::vector<int64_t>& arrivals_ns,
                                         const std::vector<duv_test::StreamJump>& jumps, int64_t latency_ns,
                                         int64_t from_ns) {
  std::string text;
  for (const ToneStep& step : tone.breaks) {
    const uint64_t packet = step.frame / 352;
    const std::string why = packet < arrivals_ns.size()
                                ? duv_test::unexcused_cut_text(arrivals_ns[packet], jumps, latency_ns, from_ns)
                                : "no packet holds it";
    if (!why.empty()) {
      text += "step of " + std::to_string(step.size) + " at frame " + std::to_string(step.frame) + ": " + why + "\n";
    }
  }
  if (tone.break_count > tone.breaks.size()) {
    text += std::to_string(tone.break_count - tone.breaks.size()) + " more steps, too many to be cuts\n";
  }
  return text;
}

// Judges the tone's breaks of the run [from_ns, to_ns] and prints them, with
// the sender's cuts and the host's stalls, when there are any.
inline void expect_tone_unbroken_but_for_stalled_cuts(const ToneJudgement& tone, const ReceiverEmulator& emulator,
                                                      const duv_test::StreamJumpWatch& watch, int64_t from_ns,
                                                      int64_t to_ns) {
  const std::vector<duv_test::StreamJump> jumps = watch.jumps();
  const std::string breaks = std::to_string(tone.break_count) + " steps above " + std::to_string(kToneMaxStep) +
                             ", the largest " + std::to_string(tone.max_step) + " at frame " +
                             std::to_string(tone.max_step_frame) + "; " + duv_test::stream_jumps_text(jumps, from_ns) +
                             "; " + duv_test::host_stalls_text(from_ns, to_ns);
  if (tone.break_count > 0) std::cout << "[ measured ] " << breaks << std::endl;
  EXPECT_EQ(unexcused_tone_breaks(tone, received_arrivals_ns(emulator), jumps, announced_latency_ns(emulator), from_ns),
            "")
      << breaks << "; " << received_sequence_text(emulator, tone.max_step_frame) << "; " << duv_test::host_load_text();
}

}  // namespace playback_test
