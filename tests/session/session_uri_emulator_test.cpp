// A receiver address typed as an IPv6 literal: every request of the session,
// SETUP1 to TEARDOWN, names the same bracketed URI as the receiver reads it.
#include <gtest/gtest.h>

#include "net/typed_receiver_address.h"
#include "support/session_emulator_support.h"

namespace {

TEST(SessionUris, ATypedIpv6AddressIsBracketedInEveryRequest) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--host", "::1"});
  ASSERT_NE(emulator.port(), 0);
  const auto typed = parse_typed_receiver_address("[::1]:" + std::to_string(emulator.port()));
  ASSERT_TRUE(typed);
  const ReceiverRecord receiver = make_manual_receiver_record(*typed);
  ControlSession session;
  std::string lines;
  ASSERT_TRUE(arm_and_connect(session, receiver, lines, "", true)) << lines;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;
  send_every_live_request_then_teardown(session, lines);
  EXPECT_EQ(encrypted_requests_as_read(emulator), whole_session_requests("rtsp://[::1]/" + session.session_uuid))
      << lines;
}

}  // namespace
