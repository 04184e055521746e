#pragma once
// When a failed connect of a recovery cycle is tried again, and after what
// pause. The first connect of a Play makes a few attempts a fixed pause apart,
// so that a receiver that cannot be reached at Play is named at once. A cycle
// that rebuilds a session which streamed meets a receiver that went away for a
// while (a Wi-Fi roam, an access point's or the receiver's own restart: 10 to
// 60 s): it tries again with a pause that grows to about two seconds, so that a
// receiver that is back is found at once, for as long as an outage of about a
// minute needs. A refused PIN is never asked again. Pure: the caller passes
// its clock; any thread.
#include <cstdint>

#include "control/hkp_client.h"
#include "fsm/cold_start.h"

inline constexpr int64_t kFirstOutagePauseMs = 250;
inline constexpr int64_t kOutagePauseCapMs = 2000;
inline constexpr int64_t kOutageWindowMs = 60000;

struct ConnectRetry {
  // True in a cycle that rebuilds a session which streamed; false for the
  // first connect of a Play.
  bool after_stream = false;
  uint32_t attempts = 3;       // first connect: attempts in all
  uint64_t pause_ms = 650;     // first connect: pause between attempts
  int64_t began_ns = 0;        // when the first attempt began
  int64_t last_failure_ns = 0; // when the latest attempt failed
  uint32_t failed_attempts = 0;
  int64_t next_outage_pause_ms = kFirstOutagePauseMs;
};

struct ConnectRetryStep {
  bool again = false;
  uint64_t pause_ms = 0;  // before the next attempt
};

// The retry of one cycle's connect, begun at `now_ns` (its first attempt);
// the first connect's attempts and pause from the cold-start settings.
[[nodiscard]] ConnectRetry begin_connect_retry(const ColdStartSettings& settings, bool after_stream, int64_t now_ns);
// An attempt failed at `now_ns` for `failure` (NoEndpoint: the receiver was
// not found again, so nothing was connected and, on a first connect, nothing
// is waited out). Whether another attempt follows, and after what pause: a
// rebuild tries again while the next attempt would begin within the outage
// window of its first.
[[nodiscard]] ConnectRetryStep after_failed_connect(ConnectRetry& retry, ConnectFailure failure, int64_t now_ns);
// How long a rebuild tried to reach the receiver: from its first attempt to
// its latest failure, in whole seconds (rounded).
[[nodiscard]] int64_t outage_tried_seconds(const ConnectRetry& retry);
