// The received audio matched against what was sent: each run of frames
// missing from it is a cut, no longer than allowed, also one that runs to the
// end; anything else (a changed sample, frames heard twice, sound past the
// end) is where it departs. And the excuse of a cut for a host stall against
// the faults it must still catch, on recorded stall timelines: a cut is
// excused only by a stall as long as the receiver's latency and the audio
// given up together, and only as long as the audio given up.
#include "support/stalled_cuts.h"

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "rtp/rtp_pacing.h"
#include "sources/test_tone.h"
#include "support/tone_judge.h"
#include "support/tone_stall_judge.h"

namespace {

using duv_test::AudioCut;

// Stereo frames whose every sample tells its frame apart.
std::vector<int16_t> frames_from(int first, int count) {
  std::vector<int16_t> out;
  for (int i = first; i < first + count; ++i) {
    out.push_back(static_cast<int16_t>(i + 1));
    out.push_back(static_cast<int16_t>(-3 * i - 1));
  }
  return out;
}

std::vector<int16_t> joined(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AudioCutMatch, FindsEachRunOfMissingFramesAndDepartsAtAnythingElse) {
  const std::vector<int16_t> expected = frames_from(0, 2000);
  std::vector<int16_t> changed = expected;
  changed[2 * 700] += 1;
  struct Case {
    const char* name;
    std::vector<int16_t> received;
    uint64_t max_skip;
    std::vector<AudioCut> cuts;
    uint64_t departs_at;
  };
  const Case cases[] = {
      {"equal", expected, 0, {}, UINT64_MAX},
      {"one cut", joined({frames_from(0, 500), frames_from(800, 1200)}), 300, {{500, 300}}, UINT64_MAX},
      {"two cuts",
       joined({frames_from(0, 100), frames_from(150, 750), frames_from(1300, 700)}),
       400,
       {{100, 50}, {850, 400}},
       UINT64_MAX},
      {"a cut longer than allowed", joined({frames_from(0, 500), frames_from(800, 1200)}), 299, {}, 500},
      {"a cut where none is allowed", joined({frames_from(0, 500), frames_from(800, 1200)}), 0, {}, 500},
      {"a changed sample", changed, 1000, {}, 700},
      {"frames heard twice", joined({frames_from(0, 450), frames_from(400, 1600)}), 1000, {}, 450},
      {"a cut to the end, then silence", joined({frames_from(0, 1800), std::vector<int16_t>(200, 0)}), 200,
       {{1800, 200}}, UINT64_MAX},
      {"a cut to the end longer than allowed", joined({frames_from(0, 1800), std::vector<int16_t>(200, 0)}), 199,
       {}, 1800},
      {"silence past the end", joined({expected, std::vector<int16_t>(600, 0)}), 0, {}, UINT64_MAX},
      {"sound past the end", joined({expected, frames_from(0, 1)}), 1000, {}, 2000},
  };
  for (const Case& c : cases) {
    const duv_test::CutMatch m = duv_test::match_with_cuts(c.received, expected, c.max_skip);
    EXPECT_EQ(m.departs_at, c.departs_at) << c.name;
    ASSERT_EQ(m.cuts.size(), c.cuts.size()) << c.name;
    for (size_t i = 0; i < c.cuts.size(); ++i) {
      EXPECT_EQ(m.cuts[i].frame, c.cuts[i].frame) << c.name << " cut " << i;
      EXPECT_EQ(m.cuts[i].skipped, c.cuts[i].skipped) << c.name << " cut " << i;
    }
  }
}

// A stream of 10 s of packets counted against the clock of their arrivals:
// on time, or slowed by the most the program's clocks ever correct, no cut;
// a packet that comes late and then back, no cut; a lag that lasts from one
// packet on is a cut only past a packet and the rate allowance since the
// last look (at packet 600, 96 packets past it: 352 + 34 frames), just under
// and just over; and the shortest cut of whole periods of the 1 kHz tone (441
// frames, 10 ms), once or every second, which no step in its samples shows.
TEST(CutsAgainstTheClock, SeeALastingLagPastAPacketAndTheRateAllowanceJustUnderAndOver) {
  struct Case {
    const char* name;
    double slower;              // the stream's rate below the clock's
    uint64_t late_packet;       // one packet that comes a packet late, or 0
    std::vector<std::pair<uint64_t, uint64_t>> cuts;  // packet, frames lost
    size_t cuts_seen;
  };
  std::vector<std::pair<uint64_t, uint64_t>> every_second;
  for (uint64_t p = 100; p < 1252; p += 125) every_second.push_back({p, 441});
  const Case cases[] = {
      {"on the clock", 0, 0, {}, 0},
      {"1000 ppm slow", 0.001, 0, {}, 0},
      {"a packet late and back", 0, 600, {}, 0},
      {"a lasting packet of lag", 0, 0, {{600, 352}}, 0},
      {"a lasting lag just under a packet and the allowance", 0, 0, {{600, 384}}, 0},
      {"a lasting lag just over a packet and the allowance", 0, 0, {{600, 388}}, 1},
      {"fault: 441 frames of whole periods lost once", 0, 0, {{600, 441}}, 1},
      {"fault: 441 frames of whole periods lost every second", 0, 0, every_second, every_second.size()},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> arrivals;
    uint64_t lost = 0;
    for (uint64_t k = 0; k < 1252; ++k) {
      for (const auto& [packet, frames] : c.cuts) lost += packet == k ? frames : 0;
      const uint64_t late = k == c.late_packet && k > 0 ? 352 : 0;
      arrivals.push_back(duv_test::frames_ns(static_cast<uint64_t>(static_cast<double>(352 * k) * (1 + c.slower)) +
                                             lost + late));
    }
    const std::vector<duv_test::ClockCut> seen = duv_test::cuts_against_the_clock(arrivals, 352);
    EXPECT_EQ(seen.size(), c.cuts_seen) << c.name << (seen.empty() ? "" : ", first at packet " +
                                                                               std::to_string(seen[0].packet));
  }
}

}  // namespace

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kLatencyNs = 500 * kMs;  // the latency every profile announces

uint64_t frames_of_ms(int64_t ms) { return static_cast<uint64_t>(ms) * 441 / 10; }

// A live tone of `seconds` as its receiver got it: packets of 352 frames
// paced by the sender's own clock (which keeps `kept_lateness_ns` at most),
// the sender frozen through each of `stalls` (a recorded timeline, in ns from
// the stream's start) and looking at its clock every millisecond, what its
// jump watch saw of each give-up, and the tone's samples, where each give-up
// drops as much audio. The tone is made in real time: a packet's audio is
// there from its place in the tone on. A fault of the test's own, when
// `cut_every_ns` is set: the sender loses 100 ms of the tone (4,410 frames,
// whole periods of 1 kHz) that often, as one that skips audio it had and
// waits for more.
struct TimedTone {
  std::vector<int64_t> arrivals_ns;
  std::vector<duv_test::StreamJump> jumps;
  std::vector<int16_t> pcm;
};

bool frozen_at(const std::vector<duv_test::HostStall>& stalls, int64_t at, int64_t& thaw) {
  for (const duv_test::HostStall& s : stalls) {
    if (at >= s.start_ns && at < s.start_ns + s.length_ns) {
      thaw = s.start_ns + s.length_ns;
      return true;
    }
  }
  return false;
}

TimedTone paced_tone(int seconds, const std::vector<duv_test::HostStall>& stalls, int64_t kept_lateness_ns,
                     int64_t cut_every_ns) {
  TimedTone stream;
  RtpPacingState clock;
  clock.max_lateness_ns = kept_lateness_ns;
  int64_t now = 0;
  int64_t next_cut = cut_every_ns;
  uint64_t tone_frame = 0;
  const uint64_t packets = static_cast<uint64_t>(seconds) * 44100 / 352;
  for (uint64_t k = 0; k < packets; ++k) {
    if (cut_every_ns > 0 && now >= next_cut) {
      tone_frame += 4410;
      next_cut += cut_every_ns;
    }
    const RtpPacingStep step = step_rtp_packet_clock(clock, static_cast<uint32_t>(k * 352), 352, 0.0, now);
    // The tone is made in real time: a packet's audio is there from its
    // place in the tone on.
    int64_t at = std::max({now, step.target_ns, duv_test::frames_ns(tone_frame)});
    for (int64_t thaw = 0; frozen_at(stalls, at, thaw);) at = thaw;
    if (step.reset) {
      stream.jumps.push_back({at + 10 * kMs, rtp_frames_in_ns(step.given_up_ns), 1, 0, 0});
      tone_frame += rtp_frames_in_ns(step.given_up_ns);
    }
    stream.arrivals_ns.push_back(at);
    const std::vector<int16_t> block = make_tone_block(tone_frame, 352);
    stream.pcm.insert(stream.pcm.end(), block.begin(), block.end());
    tone_frame += 352;
    now = at;
    // The sender's next look at the clock, unless the host froze it first.
    int64_t thaw = 0;
    if (frozen_at(stalls, now + kMs, thaw)) now = thaw;
  }
  return stream;
}

std::vector<duv_test::HostStall> stalls_ms(std::initializer_list<std::pair<int64_t, int64_t>> list) {
  std::vector<duv_test::HostStall> out;
  for (const auto& [at, length] : list) out.push_back({at * kMs, length * kMs});
  return out;
}

// The tone judge's excuse for stalled cuts against the faults it must still
// catch, each beside the sound sender under the very stalls that would
// excuse the fault: a sender that keeps less lateness than the receiver's
// latency gives audio up for a stall the receiver had time for; whole
// periods of the tone cut out every 3 s, which no step in its samples shows.
// A sender starved of its core (the same timelines, seen as its thread's
// wait while other programs held the cores) is held to the same rule.
TEST(StalledCutFaults, ATonesCutsAreExcusedOnlyByStallsLongerThanTheLatencyByTheAudioGivenUp) {
  struct Case {
    const char* name;
    std::vector<duv_test::HostStall> stalls;
    int64_t kept_lateness_ns;
    int64_t cut_every_ns;
    bool excused;
    // The timeline is the sender's starvation (its thread stood with no core
    // while other programs held the cores), not the host's stalls.
    bool starved = false;
  };
  const auto short_stalls = stalls_ms({{2000, 450}, {5000, 397}, {8000, 300}});
  const auto long_stalls = stalls_ms({{2000, 1200}, {6000, 900}});
  const Case cases[] = {
      {"sound, stalls shorter than the latency", short_stalls, kLatencyNs, 0, true},
      {"fault: a sender that keeps 100 ms, stalls shorter than the latency", short_stalls, 100 * kMs, 0, false},
      {"sound, stalls longer than the latency", long_stalls, kLatencyNs, 0, true},
      {"fault: a sender that keeps 100 ms, stalls longer than the latency", long_stalls, 100 * kMs, 0, false},
      {"fault: 100 ms of whole periods cut every 3 s, no stalls", {}, kLatencyNs, 3000 * kMs, false},
      {"fault: 100 ms of whole periods cut every 3 s, stalls shorter than the latency", short_stalls, kLatencyNs,
       3000 * kMs, false},
      {"fault: 100 ms of whole periods cut every 3 s, stalls longer than the latency", long_stalls, kLatencyNs,
       3000 * kMs, false},
      {"sound, starved longer than the latency", long_stalls, kLatencyNs, 0, true, true},
      {"fault: a sender that keeps 100 ms, starved shorter than the latency", short_stalls, 100 * kMs, 0, false, true},
      {"fault: 100 ms of whole periods cut every 3 s, starved longer than the latency", long_stalls, kLatencyNs,
       3000 * kMs, false, true},
  };
  const std::vector<duv_test::HostStall> no_stalls;
  for (const Case& c : cases) {
    const TimedTone stream = paced_tone(10, c.stalls, c.kept_lateness_ns, c.cut_every_ns);
    const playback_test::ToneJudgement tone = playback_test::judge_tone(stream.pcm);
    const std::string why = playback_test::unexcused_tone_breaks(tone, stream.arrivals_ns, stream.arrivals_ns.size(),
                                                                 352, stream.jumps, kLatencyNs, 0,
                                                                 c.starved ? no_stalls : c.stalls,
                                                                 c.starved ? c.stalls : no_stalls, 0);
    EXPECT_EQ(why.empty(), c.excused) << c.name << ": " << why << "; " << duv_test::stream_jumps_text(stream.jumps, 0);
    std::cout << "[ measured ] " << c.name << ": " << tone.break_count << " steps; "
              << (why.empty() ? "excused" : why) << "\n";
  }
}

// One give-up of 300 ms seen at 3 s, its cut heard just after, against a
// stall that ends as the give-up is seen: excused from a stall as long as
// the latency and the audio given up (less the packet the sender may have
// been late already), not a millisecond less; and a cut no longer than the
// audio given up, to a packet.
TEST(StalledCutFaults, TheStallAndTheCutAreHeldToTheLatencyAndTheAudioGivenUpJustUnderAndOver) {
  struct Case {
    const char* name;
    int64_t stall_ms;
    uint64_t cut_frames;
    bool excused;
  };
  const uint64_t given_up = frames_of_ms(300);
  const Case cases[] = {
      {"the stall as long as both", 800, given_up, true},
      {"the stall as long as both less a packet", 793, given_up, true},
      {"the stall a millisecond shorter still", 791, given_up, false},
      {"the stall as long as the audio given up alone", 300, given_up, false},
      {"a cut a packet longer than the audio given up", 800, given_up + 352, true},
      {"a cut a packet and a frame longer", 800, given_up + 353, false},
  };
  for (const Case& c : cases) {
    const int64_t seen = 3000 * kMs;
    const std::vector<duv_test::StreamJump> jumps{{seen, given_up, 1, 0, 0}};
    const std::vector<duv_test::HostStall> stalls{{seen - 10 * kMs - c.stall_ms * kMs, c.stall_ms * kMs}};
    const std::string why = duv_test::unexcused_cut_text(seen + 50 * kMs, c.cut_frames, jumps, kLatencyNs, 0, stalls);
    EXPECT_EQ(why.empty(), c.excused) << c.name << ": " << why;
  }
}

}  // namespace
