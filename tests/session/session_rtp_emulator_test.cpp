// From RECORD to audio on the wire: the stream handle the session binds once
// the start gate passes sends encrypted RTP that the receiver emulator opens
// with the key it got in SETUP2, numbered from RECORD's RTP-Info, after the
// first time-sync packet; FFmpeg's decoder hears a continuous tone in it. A
// receiver that drops the connection after N packets makes the next
// /feedback fail hard.
#include <gtest/gtest.h>

#include "alac/ffmpeg_alac.h"
#include "pipeline/pipeline_fixture.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/tone_judge.h"
#include "platform/process_signals.h"
#include "rtp/udp_peer_fixture.h"
#include "session/feedback_request.h"
#include "session/rtp_start_gate.h"
#include "session/teardown.h"
#include "session_emulator_support.h"

using namespace std::chrono_literals;

namespace {

int64_t field(const std::string& line, const std::string& key) { return rtp_test::json_int(line, key); }

// Connects, runs SETUP/RECORD and lets the session bind the handle.
SetupRecordResult start_stream(ControlSession& session, const ReceiverEmulator& emulator, StreamHandle& h,
                               std::string& lines) {
  const ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, emulator.port());
  EXPECT_TRUE(arm_and_connect(session, receiver, lines)) << lines;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  start_streaming_live_owned(session, result, lines, h);
  EXPECT_EQ(session.control_socket_borrower, &h) << lines;
  return result;
}

// Every audio datagram opened, numbered from RECORD's position with the
// marker on the first, after the first time-sync packet.
void expect_numbered_from_record(const ReceiverEmulator& emulator, const std::vector<std::string>& rtp,
                                 const SetupRecordResult& result) {
  for (size_t i = 0; i < rtp.size(); ++i) {
    EXPECT_NE(rtp[i].find("\"decrypted\": true"), std::string::npos) << rtp[i].substr(0, 300);
    EXPECT_EQ(field(rtp[i], "seq"), static_cast<uint16_t>(result.first_rtp_seq + i)) << i;
    EXPECT_EQ(field(rtp[i], "rtp_ts"), static_cast<uint32_t>(result.first_rtp_timestamp + 352 * i)) << i;
    EXPECT_EQ(rtp[i].find("\"marker\": true") != std::string::npos, i == 0) << i;
  }
  const auto first_sync = emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84"});
  ASSERT_FALSE(first_sync.empty());
  ASSERT_FALSE(rtp.empty());
  EXPECT_EQ(field(first_sync[0], "rtp_ts"), result.first_rtp_timestamp);
  EXPECT_LT(field(first_sync[0], "arrival_ns"), field(rtp[0], "arrival_ns"));
}

TEST(SessionRtp, ALiveToneReachesTheReceiverFromRecordsPositionThenTearsDown) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  StreamHandle h;
  const SetupRecordResult result = start_stream(session, emulator, h, lines);
  ASSERT_TRUE(h.sender_enabled) << lines;
  ASSERT_TRUE(h.alac_encoder->available) << h.alac_encoder->last_error;

  // One second of a 1 kHz tone from a live source, paced by the bridge that
  // pushes it block by block into the handle.
  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  constexpr uint64_t kFrames = 44100;
  for (uint64_t first = 0; first < kFrames; first += 441) {
    submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(first, 441));
  }
  reservoir.producer_done.exchange(true);
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
  });
  pump.join();
  const size_t sent_floor = kFrames / 352 - 10;  // the live cache may keep its last few packets
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, sent_floor);
  ASSERT_GE(rtp.size(), sent_floor);
  expect_numbered_from_record(emulator, rtp, result);

  std::vector<std::vector<uint8_t>> payloads;
  for (const std::string& line : rtp) payloads.push_back(json_hex_field(line, "payload_hex"));
  const ffmpeg_alac::DecodeResult decoded =
      ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(pipeline_test::cookie_of(h)), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.pcm.size(), payloads.size() * 704);
  const pipeline_test::ToneShape shape = pipeline_test::tone_shape(decoded.pcm);
  const double seconds = static_cast<double>(decoded.pcm.size() / 2) / 44100.0;
  EXPECT_NEAR(static_cast<double>(shape.rising_crossings) / seconds, 1000.0, 12.0);
  EXPECT_LT(shape.max_step, 1300);  // 1 kHz at 8000: at most 1140 between samples

  // Teardown closes the handle that borrows the control socket first, then
  // the receiver sees TEARDOWN.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.closed);
  EXPECT_FALSE(h.sender_thread.joinable());
}

TEST(SessionRtp, AReceiverThatDropsTheConnectionMakesTheNextFeedbackFailHard) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--drop-after-rtp", "40"});
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  StreamHandle h;
  const SetupRecordResult result = start_stream(session, emulator, h, lines);
  rtp_test::produce_packets(h, 40);
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, 40);
  ASSERT_EQ(rtp.size(), 40u);
  expect_numbered_from_record(emulator, rtp, result);

  // The receiver dropped the control connection after the 40th packet.
  ASSERT_EQ(emulator.wait_events({"\"event\": \"dropped_after_rtp\""}).size(), 1u);
  std::string live;
  EXPECT_FALSE(send_feedback(session, live));
  EXPECT_TRUE(contains(live, "hard_dead=true phase=Recovering")) << live;
  // The handle borrows the control socket: teardown closes it before that socket.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.closed);
  EXPECT_FALSE(h.sender_thread.joinable());
}

}  // namespace
