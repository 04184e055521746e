// The paced wake of the translator and the audio worker: once per packet of
// the sender's clock while the sender keeps its pace, and signalled otherwise.
#include "pipeline/paced_wake.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "pipeline/stream_handle.h"

namespace {

const int64_t kPacketNs = media_frames_to_ns(352);
// The clock reading shared by both tests; a fixed instant makes each expected time exact.
constexpr int64_t kWakeNow = 50'000'000'000;

struct TickCase {
  const char* name;
  int64_t last_tick_ns;
  int64_t expected_ns;
};

TEST(PacedWake, WakesOncePerPacketBetweenTheSendersTakes) {
  // The wake one packet after the last tick stands only if it falls after now and at most one
  // packet ahead; otherwise the phase restarts half a packet from now. A packet is about 7.98 ms,
  // so a tick 0.1 ms ago gives a wake 7.88 ms ahead, while a tick a full packet ago gives now
  // itself and is re-phased.
  const TickCase cases[] = {
      {"first_wake_half_a_packet_ahead", 0, kWakeNow + kPacketNs / 2},
      {"on_time_one_packet_after_the_last", kWakeNow - 100'000, kWakeNow - 100'000 + kPacketNs},
      {"woken_a_packet_late_re_phased", kWakeNow - kPacketNs, kWakeNow + kPacketNs / 2},
      {"never_more_than_a_packet_ahead", kWakeNow + kPacketNs, kWakeNow + kPacketNs / 2},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_paced_wake_ns(c.last_tick_ns, kWakeNow), c.expected_ns);
  }
}

struct PaceCase {
  const char* name;
  bool running;
  bool paused;
  bool pacing_started;
  int64_t next_deadline_ns;
  bool keeps_pace;
};

TEST(PacedWake, OnlyASenderRunningOnItsClockPacesTheThreadsBeforeIt) {
  // The deadline counts only once pacing has started: zero is accepted before the first packet,
  // but a deadline one packet in the past is not.
  const PaceCase cases[] = {
      {"not_started", false, false, false, 0, false},
      {"running_before_its_first_packet", true, false, false, 0, true},
      {"running_on_time", true, false, true, kWakeNow + kPacketNs, true},
      {"paused_by_a_reanchor", true, true, true, kWakeNow + kPacketNs, false},
      {"behind_after_a_stall", true, false, true, kWakeNow - kPacketNs, false},
      {"ended", false, false, true, kWakeNow + kPacketNs, false},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHandle h;
    // The clock is frozen and its wait does nothing, so deadlines compare against kWakeNow alone.
    h.sender_clock = SenderClock{[] { return kWakeNow; }, [](int64_t) {}};
    h.sender_running = c.running;
    h.sender_paused = c.paused;
    h.pacing.started = c.pacing_started;
    h.pacing.next_deadline_ns = c.next_deadline_ns;
    EXPECT_EQ(sender_keeps_its_pace(h), c.keeps_pace);
    h.sender_running = false;  // no thread was started
  }
}

}  // namespace
