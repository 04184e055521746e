// The soft FLUSH chain against a control session that another request holds:
// the stream keeps playing while the FLUSH waits for its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "playback/app_state.h"
#include "playback/health/soft_flush_chain.h"

namespace {

using namespace std::chrono_literals;

bool sender_paused(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.sender_paused;
}

// A /feedback in flight to a slow receiver holds the control session for up to
// its I/O time-out; a FLUSH queued behind it must not silence the stream for
// that long by pausing the sender before it can send.
TEST(SoftFlushChain, TheSenderPausesOnlyOnceTheControlSessionIsHeld) {
  StreamHandle h;
  h.sender_enabled = true;  // as bound; no sender thread runs here
  TarnMirrorRtspSessionMachine machine;  // playing, so its gate lets the FLUSH through
  std::string lines;
  reset_rtsp_session_state(machine, 1, "test");
  ASSERT_TRUE(set_connected(machine, lines) && set_paired(machine, lines) && process_setup_phase1(machine, lines) &&
              process_setup_phase2(machine, lines) && record_with_info(machine, lines) && start_playing(machine, lines))
      << lines;
  WIP016GraphAuthority authority;
  std::unique_lock<std::mutex> feedback_in_flight(g_state.control_session_mutex);
  std::thread chain([&] { (void)run_soft_flush_chain(h, machine, authority, "test", heartbeat_soft_flush_texts()); });
  // A paused sender shows within a few milliseconds of the chain's start; a
  // chain that waits for the lock first never pauses it while the lock is held.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  bool paused = false;
  while (!paused && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    paused = sender_paused(h);
  }
  feedback_in_flight.unlock();
  chain.join();
  EXPECT_FALSE(paused) << "the sender was paused while the FLUSH still waited for the control session";
  EXPECT_EQ(h.soft_reanchor_requests, 1u) << "the chain prepared the stream once it held the control session";
  EXPECT_FALSE(sender_paused(h)) << "the chain resumes the sender whatever the FLUSH did";
}

}  // namespace
