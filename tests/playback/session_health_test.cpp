/*
 * Checks three pieces of worker bookkeeping: the health record of a session, the process-wide
 * publication of the active stream handle, and the functions that force settings into range. A
 * health record is armed for a session and receiver, moved by setters from state to state, given a
 * proof, and read back through a snapshot. The publication pairs a handle with a session id in one
 * global, and a clear has to name the session that owns it. That global outlives each test, so its
 * fixture withdraws the handle afterwards.
 */
#include "playback/health/session_health.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir_log_capture.h"
#include "playback/worker/active_stream_publication.h"
#include "playback/worker/worker_settings.h"

namespace {

ReceiverRecord kitchen_receiver() {
  ReceiverRecord receiver;
  receiver.name = "Kitchen";
  receiver.device_id = "AA:BB:CC:DD:EE:FF";
  receiver.addrs = {"192.0.2.7"};
  return receiver;
}

TEST(SessionHealth, WorkerRunWalksTheStatesAndTheSnapshotCarriesWhatWasArmed) {
  SessionHealthRecord record;
  EXPECT_EQ(snapshot_session_health(record).state, SessionHealthState::Parked);

  arm_session_health(record, 42, kitchen_receiver());
  SessionHealthSnapshot armed = snapshot_session_health(record);
  EXPECT_EQ(armed.state, SessionHealthState::Arming);
  EXPECT_EQ(armed.session_id, 42u);
  EXPECT_EQ(armed.receiver, format_receiver_record(kitchen_receiver()));

  // Pairs a setter with the state it must leave. The steps share one record, so each starts from
  // the state the previous one set.
  struct Step {
    void (*apply)(SessionHealthRecord&);
    SessionHealthState expected;
  };
  // Priming comes twice because a session may go back to it from AcceleratedPreroll; the setter
  // must not insist on forward movement.
  const Step steps[] = {{set_session_health_priming, SessionHealthState::Priming},
                        {set_session_health_accelerated_preroll, SessionHealthState::AcceleratedPreroll},
                        {set_session_health_priming, SessionHealthState::Priming},
                        {set_session_health_running, SessionHealthState::Running},
                        {set_session_health_graceful_park, SessionHealthState::GracefulPark}};
  for (const Step& step : steps) {
    step.apply(record);
    EXPECT_EQ(snapshot_session_health(record).state, step.expected)
        << session_health_state_name(step.expected);
  }

  // The proof is stored after the park, and the report must still say GracefulPark: storing a
  // proof leaves the state alone.
  TransportChainProof proof;
  proof.m1 = proof.m6 = true;
  proof.packets = 12529;
  store_session_chain_proof(record, proof);
  const SessionHealthSnapshot done = snapshot_session_health(record);
  EXPECT_TRUE(done.proof.m1 && done.proof.m6);
  EXPECT_EQ(done.proof.packets, 12529u);
  EXPECT_NE(format_session_health_report(done, "SESSION_HEALTH").find("GracefulPark"), std::string::npos);
}

// Arming replaces the state and the proof but not fault_reason, so the reason for an earlier fault
// stays readable in the next session until another fault overwrites it.
TEST(SessionHealth, ArmingKeepsAnEarlierFaultReasonAndResetsTheProof) {
  SessionHealthRecord record;
  set_session_health_faulted(record, "source threw");
  TransportChainProof proof;
  proof.m3 = true;
  store_session_chain_proof(record, proof);

  arm_session_health(record, 7, kitchen_receiver());
  EXPECT_EQ(record.fault_reason, "source threw");
  EXPECT_EQ(record.state, SessionHealthState::Arming);
  EXPECT_FALSE(snapshot_session_health(record).proof.m3);

  set_session_health_faulted(record, "second fault");
  EXPECT_EQ(record.state, SessionHealthState::Faulted);
  EXPECT_EQ(record.fault_reason, "second fault");
}

// The casts try the values just outside the range on both sides: Faulted is 7, so 8 is the first
// past it, and -1 lies below.
TEST(SessionHealth, StateNamesIncludeUnknownForOtherValues) {
  EXPECT_STREQ(session_health_state_name(SessionHealthState::Draining), "Draining");
  EXPECT_STREQ(session_health_state_name(SessionHealthState::Faulted), "Faulted");
  EXPECT_STREQ(session_health_state_name(static_cast<SessionHealthState>(8)), "Unknown");
  EXPECT_STREQ(session_health_state_name(static_cast<SessionHealthState>(-1)), "Unknown");
}

class ActiveStreamPublication : public testing::Test {
 protected:
  // The tests publish the address of a handle on their own stack. Without this the global would
  // keep pointing at it after the test has returned.
  void TearDown() override { set_active_stream_handle(0, nullptr); }
  duv_test::TempDirLogCapture log_;
};

TEST_F(ActiveStreamPublication, ClearOfTheOwningSessionEmptiesIt) {
  StreamHandle handle;
  set_active_stream_handle(5, &handle);
  EXPECT_EQ(g_active_stream_handle.handle, &handle);
  EXPECT_EQ(g_active_stream_handle.session_id, 5u);

  EXPECT_TRUE(clear_active_stream_handle(5, "before_StreamHandle_close"));
  EXPECT_EQ(g_active_stream_handle.handle, nullptr);
  EXPECT_EQ(g_active_stream_handle.session_id, 0u);
  // A clear succeeds when nothing is published, whatever session it names, so a second clear on
  // the way out is harmless and logs no stale line.
  EXPECT_TRUE(clear_active_stream_handle(9, "playback_worker_exit"));  // nothing published: no line
  EXPECT_TRUE(log_.lines_with("ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE").empty());
}

// A late clear from session 7 must not withdraw the handle session 8 has published. Both refusals
// are logged, and an empty reason is written as "unknown".
TEST_F(ActiveStreamPublication, ClearNamingAnotherSessionIsRefusedAndLogged) {
  StreamHandle newer;
  set_active_stream_handle(8, &newer);
  EXPECT_FALSE(clear_active_stream_handle(7, "playback_worker_exit"));
  EXPECT_FALSE(clear_active_stream_handle(7, ""));
  EXPECT_EQ(g_active_stream_handle.handle, &newer);
  EXPECT_EQ(g_active_stream_handle.session_id, 8u);

  const auto lines = log_.lines_with("ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("zeVAdez ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE: requested_session=7 "
                          "active_session=8 reason=playback_worker_exit"),
            std::string::npos);
  EXPECT_NE(lines[1].find("reason=unknown"), std::string::npos);
}

// The id 12 is dropped along with the null handle, so a reader never finds a session id without a
// handle.
TEST_F(ActiveStreamPublication, PublishingNullStoresSessionZero) {
  set_active_stream_handle(12, nullptr);
  EXPECT_EQ(g_active_stream_handle.handle, nullptr);
  EXPECT_EQ(g_active_stream_handle.session_id, 0u);
}

// The volume control reads and acts under the publication mutex while the
// worker publishes and withdraws; run under ThreadSanitizer in CI.
TEST_F(ActiveStreamPublication, ConcurrencyVolumeReaderAgainstPublishAndClear) {
  StreamHandle handle;
  std::atomic<bool> done{false};
  std::thread volume([&] {
    while (!done.load()) {
      // The lock covers the null check and the set_volume call together, so the handle cannot be
      // withdrawn between them.
      std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
      if (g_active_stream_handle.handle != nullptr) set_volume(*g_active_stream_handle.handle, 0.5f);
    }
  });
  // Ids start at 1 because 0 is what the global holds when nothing is published.
  for (uint64_t session = 1; session <= 200; ++session) {
    set_active_stream_handle(session, &handle);
    EXPECT_TRUE(clear_active_stream_handle(session, "before_StreamHandle_close"));
  }
  done = true;
  // The join has to come before the handle goes out of scope, and it lets the check below read the
  // global without the mutex.
  volume.join();
  EXPECT_EQ(g_active_stream_handle.handle, nullptr);
}

TEST(WorkerSettings, NormalisersMapEveryValueIntoItsRange) {
  struct Case {
    int32_t input, policy, profile, scan;
  };
  // Policy keeps 0 to 2 and turns the rest into 3; profile keeps 0 to 2 and turns the rest into 2;
  // scan seconds have a floor of 3 and, up to the 99 tried here, no ceiling. An input of 4 thus
  // gives 3, 2 and 4.
  const Case cases[] = {{-1, 3, 2, 3}, {0, 0, 0, 3}, {1, 1, 1, 3}, {2, 2, 2, 3}, {3, 3, 2, 3},
                        {4, 3, 2, 4},  {5, 3, 2, 5}, {99, 3, 2, 99}};
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_policy_enum(c.input), c.policy) << c.input;
    EXPECT_EQ(latency_profile_from_decision(c.input), c.profile) << c.input;
    EXPECT_EQ(effective_scan_seconds(c.input), c.scan) << c.input;
  }
}

}  // namespace
