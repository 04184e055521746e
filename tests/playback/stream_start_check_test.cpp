// A start the RTP gate refuses leaves an inert handle; the worker's check
// must see it as a refusal, not as a running stream.
#include <gtest/gtest.h>

#include "playback/worker/stream_start_check.h"
#include "session/rtp_start.h"

namespace {

TEST(StreamStartCheck, AHandleLeftInertByARefusedGateIsNotAStartedStream) {
  ControlSession session;
  StreamHandle handle;
  std::string lines;
  // No RECORD, no data port, no key or time-sync proof: the gate refuses.
  start_streaming_live_owned(session, SetupRecordResult{}, lines, handle);
  EXPECT_NE(lines.find("RTP START BLOCKED"), std::string::npos) << lines;
  EXPECT_FALSE(stream_start_took(session, handle));
}

}  // namespace
