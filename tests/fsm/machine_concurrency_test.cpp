// Concurrent callers on one machine (run under ThreadSanitizer by the test
// script): every operation is serialised by the machine's own mutex and no
// line is lost or torn.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fsm/buffer_governor.h"
#include "fsm/control_health.h"
#include "fsm/network_shadow.h"
#include "fsm/setup2_record.h"
#include "support/line_check.h"

namespace {

// The shadow test gives threads 0, 1 and 2 different work, so fewer than three threads would leave
// some of it out.
constexpr int kThreads = 4;
constexpr int kRounds = 400;

// Each thread gets its own copy of the body and its index, but the bodies capture the test's
// locals by reference. Joining every thread before returning keeps those locals alive and lets the
// checks that follow read final values.
template <typename Body>
void run_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

TEST(MachineConcurrency, ControlHealthEventsAndSnapshotsFromSeveralThreads) {
  ControlHealthMachine m;
  reset_control_health(m, 1, "playback_worker_start");
  // One log per thread, so the strings themselves are not shared between threads.
  std::vector<std::string> logs(kThreads);
  run_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      apply_control_health_event(m, t == 0 ? ControlHealthEvent::FeedbackOk : ControlHealthEvent::FeedbackTimeout,
                                 logs[static_cast<size_t>(t)]);
      const auto snap = fsm_test::parse_kv_line(format_control_health_snapshot(m, "control_health"));
      // A failed assertion here leaves only the lambda, so that thread stops early and its line
      // count below falls short too.
      ASSERT_TRUE(snap.has_value());
      (void)is_control_health_rebuild_required(m);
    }
  });
  for (const std::string& log : logs) EXPECT_EQ(fsm_test::parse_all(log).size(), static_cast<size_t>(kRounds));
}

TEST(MachineConcurrency, GovernorDecidesWhileTheWorkerReadsAndResets) {
  RuntimeBufferGovernorMachine m;
  reset_buffer_governor(m, 1, "playback_worker_start");
  std::atomic<int> trims{0};
  run_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (t == 0) {
        (void)format_buffer_governor_snapshot(m, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S");
        (void)get_session_machine_state(m);
        continue;
      }
      BufferGovernorInput in;
      in.source = SourceKind::WasapiLoopback;
      in.graph_running_like = true;
      // The backlog climbs from 4000 to 11980 frames, so trimming must begin somewhere along the
      // way.
      in.estimated_live_backlog_frames = static_cast<uint64_t>(4000 + i * 20);
      std::string log;
      // Which thread receives a trim depends on scheduling, so the total is atomic and is only
      // required to be above zero.
      if (decide_buffer_governor(m, in, log).trim_frames > 0) ++trims;
    }
  });
  EXPECT_GT(trims.load(), 0);
}

TEST(MachineConcurrency, Setup2RecordGateReadWhileSettersRun) {
  Setup2RecordMachine m;
  reset_setup2_record(m, 1, "r");
  run_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (t % 2 == 0) {
        set_setup2_record_ports(m, static_cast<uint16_t>(i + 1), 2, 3);
        set_setup2_record_status(m, 200, true);
      } else {
        (void)is_setup2_record_proof_complete(m);
        (void)copy_setup2_record_ports(m);
        (void)format_setup2_record_snapshot(m, "s");
      }
    }
  });
  // Both setter threads write 200, so the final status is the same however their calls interleave.
  EXPECT_EQ(copy_setup2_record_ports(m).record_status, 200);
}

TEST(MachineConcurrency, ShadowCountsEverySendFromManyThreadsWhileMonitorCycles) {
  begin_network_shadow_session(9);
  run_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (t == 0 && i % 100 == 0) {
        (void)start_route_monitor();
        // Thread 0 pairs each start with a stop, at rounds 0, 100, 200 and 300.
        stop_route_monitor();
      }
      note_shadow_udp_send(i % 3 != 0, 10035, static_cast<uint64_t>(i));
      note_shadow_pt84_sent(true);
      if (t == 1) (void)format_network_shadow_line(std::nullopt);
      if (t == 2) note_shadow_feedback(true, false, "");
    }
  });
  stop_route_monitor();
  const NetworkShadowSnapshot s = copy_network_shadow_snapshot();
  // Each thread passes false for 134 of its 400 rounds and true for 266. The sum must reach 1600
  // whichever counter a send lands in.
  EXPECT_EQ(s.counters.udp_ok + s.counters.udp_fail, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(s.counters.pt84_tx, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_FALSE(s.route_monitor_active);
}

}  // namespace
