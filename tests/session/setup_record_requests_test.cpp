// What SETUP1, SETUP2 and RECORD carry, as the receiver emulator read them:
// each call on a connection draws a new stream key, connection id and UUID;
// an unnamed contract, an empty cookie and the volume after RECORD; the
// receiver's own RTSP session id in place of the "1" fallback; RECORD's
// RTP-Info in plain decimal.
#include <gtest/gtest.h>

#include "core/text.h"
#include "session/teardown.h"
#include "support/session_emulator_support.h"

namespace {

struct CallTrace {
  std::array<uint8_t, 32> key{};
  uint32_t connection_id = 0;
  std::string uuid;
};

TEST(SetupRecordRequests, EachCallOnAConnectionDrawsANewKeyConnectionIdAndUuid) {
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  ControlSession& session = peer.session;
  StreamContract louder;
  louder.send_volume_after_record = true;
  louder.receiver_volume_db = 6.0f;  // above the top of the scale: sent as 0
  std::vector<CallTrace> calls;
  std::vector<std::string> texts;
  for (const StreamContract& contract : {StreamContract{}, louder}) {
    std::string lines;
    ASSERT_TRUE(is_setup_record_proof_complete(setup_record_current_session(session, peer.receiver, contract, lines)))
        << lines;
    calls.push_back({session.stream_key, session.own_stream_connection_id, session.session_uuid});
    texts.push_back(lines);
  }
  EXPECT_NE(calls[0].key, calls[1].key);
  EXPECT_NE(calls[0].connection_id, calls[1].connection_id);
  EXPECT_NE(calls[0].uuid, calls[1].uuid);
  EXPECT_EQ(session.rtsp_session_id, "1");  // the receiver named no session

  // An unnamed contract, an empty cookie, no volume unless asked for.
  EXPECT_TRUE(contains(texts[0], "SETUP2 ENCRYPTED_TX: candidate_index=0 candidate=selected_setup2_contract ")) << texts[0];
  EXPECT_TRUE(contains(texts[0], " asc_len=0 asc_hash_only=")) << texts[0];
  EXPECT_TRUE(contains(texts[0], " asc_present=false ")) << texts[0];
  EXPECT_TRUE(contains(texts[0], "M13_RECEIVER_VOLUME_SET_PARAMETER_OK: false disabled_by_config\n")) << texts[0];
  EXPECT_TRUE(contains(texts[1], "M13_RECEIVER_VOLUME_SET_PARAMETER_OK: true volume_db=0.00 ")) << texts[1];
  EXPECT_EQ(peer.emulator.wait_events({"\"event\": \"volume\"", "\"body\": \"volume: 0.00\\r\\n\""}).size(), 1u);

  // The receiver read each call's own connection id, no cookie, and the
  // fallback session header on SETUP2 only.
  const auto setup2 = peer.emulator.events({"\"event\": \"setup2\""});
  ASSERT_EQ(setup2.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(contains(setup2[i], "\"streamConnectionID\": " + std::to_string(calls[i].connection_id))) << setup2[i];
    EXPECT_FALSE(contains(setup2[i], "\"asc\"")) << setup2[i];
  }
  const auto setups = peer.emulator.events({"\"method\": \"SETUP\""});  // SETUP1, SETUP2, SETUP1, SETUP2
  ASSERT_EQ(setups.size(), 4u);
  for (size_t i = 0; i < setups.size(); ++i) {
    EXPECT_EQ(contains(setups[i], "[\"Session\", \"1\"]"), i % 2 == 1) << setups[i].substr(0, 400);
  }
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

TEST(SetupRecordRequests, TheReceiversSessionIdReplacesTheFallbackHeader) {
  ConnectedEmulator peer({"--session-id", "C0FFEE"});
  ASSERT_TRUE(peer.connected) << peer.lines;
  std::string lines;
  ASSERT_TRUE(is_setup_record_proof_complete(
      setup_record_current_session(peer.session, peer.receiver, StreamContract{}, lines)))
      << lines;
  EXPECT_EQ(peer.session.rtsp_session_id, "C0FFEE");
  // SETUP1 is sent before the receiver has named its session; from SETUP2 on
  // every request carries the receiver's id and never the fallback.
  const auto after_setup1 = peer.emulator.events({"\"phase\": \"encrypted\"", "[\"Session\", \"C0FFEE\"]"});
  EXPECT_EQ(after_setup1.size(), 2u);  // SETUP2, RECORD
  for (const auto& request : after_setup1) EXPECT_FALSE(contains(request, "[\"Session\", \"1\"]")) << request;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(peer.session, down));
}

// RECORD's RTP-Info names the stream's first position in plain decimal, the
// timestamp unsigned even above 2^31; the first time-sync packet carries it too.
TEST(SetupRecordRequests, RecordNamesTheFirstPositionInPlainDecimal) {
  const duv_test::ScopedEnv seq("ZEVADEZ_INITIAL_RTP_SEQ", "1");
  const duv_test::ScopedEnv timestamp("ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100", "4000000000");
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  std::string lines;
  const SetupRecordResult result = setup_record_current_session(peer.session, peer.receiver, StreamContract{}, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;
  EXPECT_EQ(result.first_rtp_seq, 1);
  EXPECT_EQ(result.first_rtp_timestamp, 4000000000u);
  EXPECT_EQ(peer.emulator.wait_events({"\"event\": \"record\"", "\"rtp_info\": \"seq=1;rtptime=4000000000\""}).size(),
            1u);
  EXPECT_EQ(peer.emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84", "\"rtp_ts\": 4000000000"}).size(),
            1u);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(peer.session, down));
}

}  // namespace
