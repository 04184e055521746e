/*
 * Checks how the text of a failed request is sorted into a gone connection, a time-out or some
 * other failure. A single table pairs sample texts with the expected kind, and one loop passes
 * them to classify_rtsp_failure, which has nothing but the text to go by. Changing the wording of
 * these messages can therefore change the kind that callers see.
 */
#include "control/rtsp_failure_kind.h"

#include <gtest/gtest.h>

namespace {

// The texts the exchange writes for each way a request can fail; the
// heartbeat reads them inside its longer failure text.
TEST(RtspFailureKind, TellsAGoneConnectionFromATimeOutAndFromOtherFailures) {
  struct Case {
    const char* text;
    RtspFailureKind kind;
  };
  // The numbers decide, not the words around them: "RTSP send failed" is a gone connection with
  // 10054 or 10058 but Other with 10055. With wsa=0, recv=17 counts as gone just like recv=0,
  // since the stream ended inside a frame. 10060 and 10035 are time-outs. "recv=x" shows that a
  // matching shape without a number is not enough.
  const Case cases[] = {
      {"encrypted RTSP frame length read failed for POST cseq=9 recv=0 wsa=0 cipher_direction=normal",
       RtspFailureKind::ConnectionGone},
      {"encrypted RTSP frame body read failed for POST cseq=9 recv=17 wsa=0 cipher_direction=normal",
       RtspFailureKind::ConnectionGone},
      {"encrypted RTSP frame length read failed for POST cseq=9 recv=-1 wsa=10054 Connection reset",
       RtspFailureKind::ConnectionGone},
      {"RTSP read header failed for GET cseq=1 recv=0 wsa=0", RtspFailureKind::ConnectionGone},
      {"RTSP socket dead before send: SO_ERROR=10054", RtspFailureKind::ConnectionGone},
      {"RTSP socket dead before send: invalid_socket", RtspFailureKind::ConnectionGone},
      {"RTSP send failed wsa=10054", RtspFailureKind::ConnectionGone},
      {"RTSP send failed wsa=10058", RtspFailureKind::ConnectionGone},
      {"M6 FEEDBACK_CONTROL_ONLY_OK: false encrypted /feedback failed: encrypted RTSP frame length read failed for "
       "POST cseq=4 recv=0 wsa=0 cipher_direction=normal generation=2 hard_dead=true",
       RtspFailureKind::ConnectionGone},
      {"encrypted RTSP frame length read failed for POST cseq=9 recv=-1 wsa=10060 cipher_direction=normal",
       RtspFailureKind::TimedOut},
      {"encrypted RTSP frame body read failed for POST cseq=9 recv=-1 wsa=10035", RtspFailureKind::TimedOut},
      {"RTSP send failed wsa=10055", RtspFailureKind::Other},
      {"encrypted RTSP response missing header terminator for POST cseq=3", RtspFailureKind::Other},
      {"send_encrypted_rtsp called before HKP control cipher install", RtspFailureKind::Other},
      {"encrypted /feedback failed: 500 generation=1", RtspFailureKind::Other},
      {"recv=x wsa=0", RtspFailureKind::Other},
      {"", RtspFailureKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_rtsp_failure(c.text), c.kind) << c.text;
}

}  // namespace
