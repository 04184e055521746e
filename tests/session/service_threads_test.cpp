// The control session's service threads refuse to start without what they
// serve on, and say why in their proof.
#include <gtest/gtest.h>

#include "session/control_session.h"
#include "session/service_threads.h"

namespace {

TEST(TimingResponderStart, WithoutSocketItDoesNotStart) {
  ControlSession session;
  std::string text;
  start_timing_responder(session, "127.0.0.1", text);
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(session.timing_responder_thread.joinable());
  TransportChainProof p = snapshot_transport_chain_proof(session);
  EXPECT_FALSE(p.m4);
  EXPECT_EQ(p.m4_text, "timing_responder_not_started: local timing socket is not open before SETUP1");
  // Stopping must also work when no thread was ever started, as here, where the thread is not
  // joinable.
  stop_timing_responder(session);
}

TEST(ControlRtxListenerStart, RefusedWithoutEndpointOrSocket) {
  ControlSession session;
  std::string text;
  // Endpoint and socket are both missing here, yet the proof names the endpoint, so that check
  // comes first.
  start_control_rtx_listener(session, "", 6001, text);
  EXPECT_EQ(snapshot_transport_chain_proof(session).m5_text, "not_started: missing receiver control endpoint");
  // With an address given, the refusal moves on to the socket and replaces the earlier m5_text.
  start_control_rtx_listener(session, "127.0.0.2", 6001, text);
  EXPECT_EQ(snapshot_transport_chain_proof(session).m5_text, "not_started: preserved control socket is not open");
  EXPECT_TRUE(text.empty());
  stop_control_rtx_listener(session);
  // The second stop checks that the call can be repeated with no listener running.
  stop_control_rtx_listener(session);
}

}  // namespace
