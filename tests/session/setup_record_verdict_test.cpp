// The verdict line of a SETUP/RECORD call is written on every way out: here an
// exception leaves a call whose SETUP2 had failed, and the line still comes,
// once, with the states the call had reached, before the exception goes on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "session/setup_record_run.h"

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

}  // namespace
