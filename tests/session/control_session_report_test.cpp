// The control session summary of the telemetry export.
#include "session/control_session_report.h"

#include <gtest/gtest.h>

#include "core/build_info.h"

namespace {

// One session is formatted twice, default-built and then filled in, and each whole line is
// compared, so a change in field order or spacing fails too.
TEST(ControlSessionSummary, NeverConnectedAndStreaming) {
  ControlSession session;
  EXPECT_EQ(format_control_session_summary(session),
            build_fields() + " connected=0 session_uuid=" + session.session_uuid +
                " stream_id=0 dataPort=0 strict_homepod_audio_ok=0");
  session.connected = true;
  session.session_uuid = "6F1C2E3A-0000-4000-8000-000000000001";
  // The largest unsigned 64-bit value, 2^64 - 1, must print in full; a signed conversion would
  // print -1.
  session.stream_id = 18446744073709551615ULL;
  session.data_port = 6000;
  TransportChainProof& p = session.proof;
  p.m1 = p.m2 = p.m3 = p.m4 = p.m5 = p.m6 = p.m7 = p.m8 = p.m9 = p.m10 = true;
  EXPECT_EQ(format_control_session_summary(session),
            build_fields() +
                " connected=1 session_uuid=6F1C2E3A-0000-4000-8000-000000000001 stream_id=18446744073709551615 "
                "dataPort=6000 strict_homepod_audio_ok=1");
}

}  // namespace
