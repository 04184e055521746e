#pragma once
// What a failed control exchange says about its connection, read from the
// error text the exchange wrote (rtsp_exchange): the receiver closed or reset
// it, so it is dead at once; or its answer did not come in time, which may
// pass; or something else. Pure; any thread.
#include <string_view>

enum class RtspFailureKind {
  ConnectionGone,  // the peer's end of stream, a reset, a send refused as broken, the liveness check failed
  TimedOut,        // no (whole) answer within the I/O time-out
  Other,           // an answer that could not be read or used, a missing cipher, ...
};

[[nodiscard]] RtspFailureKind classify_rtsp_failure(std::string_view error);
