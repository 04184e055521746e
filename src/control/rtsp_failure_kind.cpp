#include "control/rtsp_failure_kind.h"

#include "platform/socket_errors.h"

const char* rtsp_failure_kind_name(RtspFailureKind kind) {
  switch (kind) {
    case RtspFailureKind::Closed: return "closed";
    case RtspFailureKind::Reset: return "reset";
    case RtspFailureKind::TimedOut: return "timed_out";
    case RtspFailureKind::Refused: return "refused";
    case RtspFailureKind::Protocol: return "protocol";
  }
  return "protocol";
}

RtspFailureKind rtsp_failure_kind_of_socket_error(int wsa) {
  switch (wsa) {
    case 0: return RtspFailureKind::Closed;
    case kWsaTimedOut:
    case kWsaWouldBlock: return RtspFailureKind::TimedOut;
    case kWsaConnectionRefused: return RtspFailureKind::Refused;
    // Reset, aborted, not connected, shut down, and any other error of a
    // connected socket: the connection broke under the request.
    default: return RtspFailureKind::Reset;
  }
}
