// From RECORD to audio on the wire: a stream handle bound from the gate's
// settings sends encrypted RTP that the receiver emulator opens with the key
// it got in SETUP2, numbered from RECORD's RTP-Info, after the first
// time-sync packet; and a receiver that drops the connection after N packets
// makes the next /feedback fail hard.
#include <gtest/gtest.h>

#include "rtp/rtx_cache_global.h"
#include "rtp/udp_peer_fixture.h"
#include "session/feedback_request.h"
#include "session/rtp_start_gate.h"
#include "session/teardown.h"
#include "session_emulator_support.h"

namespace {

// The handle as the binding makes it from the gate's settings (the pipeline's
// own binding replaces this once it is there).
void bind_from_settings(StreamHandle& h, const RtpStartSettings& s) {
  rtp_test::bind_loopback_handle(h, s.data.data_port, s.control.control_port, s.control.control_socket,
                                 s.control.local_control_port);
  h.stream_key = s.data.stream_key;
  h.epoch = s.data.epoch;
  h.next_sequence = s.data.epoch.sequence;
  h.next_timestamp = s.data.epoch.timestamp;
}

int64_t field(const std::string& line, const std::string& key) { return rtp_test::json_int(line, key); }

TEST(SessionRtp, EmulatorOpensTheStreamFromRecordsPositionAfterTheFirstTimeSync) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--drop-after-rtp", "40"});
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  const ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, emulator.port());
  ASSERT_TRUE(arm_and_connect(session, receiver, lines)) << lines;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  std::optional<RtpStartSettings> settings = open_rtp_start_gate(session, result, lines);
  ASSERT_TRUE(settings) << lines;
  StreamHandle h;
  bind_from_settings(h, *settings);
  rtp_test::produce_packets(h, 40);
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, 40);
  ASSERT_EQ(rtp.size(), 40u);
  for (size_t i = 0; i < rtp.size(); ++i) {
    EXPECT_NE(rtp[i].find("\"decrypted\": true"), std::string::npos) << rtp[i];
    EXPECT_EQ(field(rtp[i], "seq"), static_cast<uint16_t>(result.first_rtp_seq + i)) << i;
    EXPECT_EQ(field(rtp[i], "rtp_ts"), static_cast<uint32_t>(result.first_rtp_timestamp + 352 * i)) << i;
    EXPECT_EQ(rtp[i].find("\"marker\": true") != std::string::npos, i == 0) << i;
  }
  const auto first_sync = emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84"});
  ASSERT_FALSE(first_sync.empty());
  EXPECT_EQ(field(first_sync[0], "rtp_ts"), result.first_rtp_timestamp);
  EXPECT_LT(field(first_sync[0], "arrival_ns"), field(rtp[0], "arrival_ns"));

  // The receiver dropped the control connection after the 40th packet.
  ASSERT_EQ(emulator.wait_events({"\"event\": \"dropped_after_rtp\""}).size(), 1u);
  std::string live;
  EXPECT_FALSE(send_feedback(session, live));
  EXPECT_TRUE(contains(live, "hard_dead=true phase=Recovering")) << live;
  // The handle borrows the control socket: teardown closes it before that socket.
  session.control_socket_borrower = &h;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.closed);
  EXPECT_FALSE(h.sender_thread.joinable());
}

}  // namespace
