// The diagnostic lines of a SETUP/RECORD call. The verdict line is written on
// every way out: here an exception leaves a call whose SETUP2 had failed, and
// the line still comes, once, with the states the call had reached, before the
// exception goes on. The SETUP1 layout reading finds the trailer, the offset
// table and the timing port in the body SETUP1 sends.
#include <gtest/gtest.h>

#include <stdexcept>

#include "control/setup_plist.h"
#include "session/setup1_bplist_check.h"
#include "session/setup_record_run.h"
#include "session/setup_record_verdict.h"

namespace {

TEST(SetupRecordVerdict, AnExceptionLeavingTheCallStillWritesTheVerdictOnce) {
  ControlSession session;
  const ReceiverRecord receiver;
  const StreamContract contract;
  std::string lines = "earlier line\n";
  SetupRecordRun run(session, receiver, contract, lines);
  run.session_id = 7;
  run.attempt = 3;
  run.endpoint_state = "EndpointSelected:ipv4";
  run.setup1_outcome = "Complete/None";
  run.setup2_outcome = "Failed/ReadTimeout";
  run.result.event_port = 5000;
  EXPECT_THROW(
      {
        VerdictOnExit verdict{run};
        throw std::runtime_error("fault inside the sequence");
      },
      std::runtime_error);
  ASSERT_EQ(lines.rfind("earlier line\nWIP016H9_FSM_VERDICT: session_id=7 attempt=3 bonjour_state=EndpointSelected:ipv4 "
                        "cold_start_state=RuntimeSetupRecordAttempt ",
                        0),
            0u)
      << lines;
  EXPECT_NE(lines.find(" rtsp_tx_setup1=Complete/None rtsp_tx_setup2=Failed/ReadTimeout rtsp_tx_record=NotStarted "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" record_status=0 eventPort=5000 dataPort=0 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" allow_rtp=false reject_reason=setup2_record_state:record_status_not_200 "), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("WIP016H9_FSM_VERDICT"), lines.rfind("WIP016H9_FSM_VERDICT"));
  EXPECT_EQ(lines.back(), '\n');
}

// Over the body SETUP1 really sends and over one too short to be a property list.
TEST(Setup1LayoutReading, FindsTheTrailerOffsetsAndTheTimingPort) {
  ReceiverRecord receiver;
  receiver.device_id = "AA:BB:CC:DD:EE:01";
  const std::vector<uint8_t> body =
      build_setup1_body(receiver, "01234567-89AB-4CDE-8F01-23456789ABCD", 0x1234);
  ASSERT_EQ(body.size(), 171u);
  const std::string reading = check_setup1_bplist(body, 0x1234);
  EXPECT_NE(reading.find(" body_len=171 trailer_offset=139 "), std::string::npos) << reading;
  EXPECT_NE(reading.find(" trailer_ok=true offset_table_hex=08111a263140547b7e "), std::string::npos) << reading;
  EXPECT_NE(reading.find(" timingPort_marker=0x11 timingPort_be_hex=1234 timingPort_dec=4660 "
                         "timingPort_big_endian_ok=true"),
            std::string::npos)
      << reading;
  EXPECT_NE(check_setup1_bplist(body, 0x4321).find(" timingPort_big_endian_ok=false expected_timingPort_dec=17185"),
            std::string::npos);
  const std::vector<uint8_t> short_body(body.begin(), body.begin() + 39);
  EXPECT_NE(check_setup1_bplist(short_body, 0x1234).find(" valid=false reason=bad_header_or_too_short body_len=39"),
            std::string::npos);
}

}  // namespace
