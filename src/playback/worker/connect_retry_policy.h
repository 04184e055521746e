#pragma once
// When a failed attempt of a recovery cycle is tried again, and after what
// pause. The first connect of a Play makes a few attempts a fixed pause apart,
// so that a receiver that cannot be reached at Play is named at once. A cycle
// that rebuilds a session which streamed meets a receiver that went away for a
// while (a Wi-Fi roam, an access point's or the receiver's own restart: 10 to
// 60 s): it tries again with a pause that grows to about two seconds, so that a
// receiver that is back is found at once, for as long as an outage of about a
// minute needs. An attempt there is the whole way back to a stream: the
// receiver found again, connect, pairing, SETUP and RECORD; a receiver that is
// back but refuses SETUP or RECORD (not ready yet) is tried within the same
// minute. Every attempt that began within the minute is followed by another,
// so a receiver back at any moment of it is reached, even one that came back
// while an attempt waited out its I/O time-out. A refused PIN is never asked
// again; in a rebuild a receiver that answers the pairing with an error item
// (busy, back-off, too many peers ...) serves someone else or asks to be left
// alone, and is not asked again either. Pure: the caller passes its clock; any
// thread.
#include <cstdint>
#include <string>

#include "control/hkp_client.h"
#include "fsm/cold_start.h"

inline constexpr int64_t kFirstOutagePauseMs = 250;
inline constexpr int64_t kOutagePauseCapMs = 2000;
inline constexpr int64_t kOutageWindowMs = 60000;

// What a failed attempt met.
struct AttemptFailure {
  // The latest connect's failure; None when the connection was paired and
  // the stream's set-up then failed. OtherDevice: another device answered
  // where the receiver was looked for.
  ConnectFailure connect = ConnectFailure::None;
  uint8_t pairing_error = 0;     // the receiver's pair-setup error value; 0 for none
  // After pairing: the request of the set-up that failed ("SETUP", "RECORD"),
  // refused with a status or, with connect NoAnswer, never answered; empty for none.
  std::string refused_request;
  uint16_t refused_status = 0;   // the status it was answered with
  // The attempt found the receiver nowhere (its name does not resolve, a scan
  // does not see it), so it connected nothing; the fields above still say
  // what the receiver did at the latest attempt that reached it.
  bool not_found_again = false;
};

struct ConnectRetry {
  // True in a cycle that rebuilds a session which streamed; false for the
  // first connect of a Play.
  bool after_stream = false;
  uint32_t attempts = 3;         // first connect: attempts in all
  uint64_t pause_ms = 650;       // first connect: pause between attempts
  int64_t began_ns = 0;          // when the first attempt began
  int64_t attempt_began_ns = 0;  // when the latest attempt began
  int64_t last_failure_ns = 0;   // when the latest attempt failed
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
// Another attempt begins at `now_ns`.
void begin_attempt(ConnectRetry& retry, int64_t now_ns);
// The latest attempt failed at `now_ns` on `failure`. Whether another attempt
// follows, and after what pause (a first connect waits nothing out after an
// attempt that connected nothing).
[[nodiscard]] ConnectRetryStep after_failed_connect(ConnectRetry& retry, const AttemptFailure& failure,
                                                    int64_t now_ns);
// True when the failure says the receiver is away: it refused the connection,
// did not answer, has no address, another device answers in its place, or it
// was not found again.
[[nodiscard]] bool receiver_went_away(const AttemptFailure& failure);
// How long a rebuild tried to reach the receiver: from its first attempt to
// its latest failure, in whole seconds (rounded).
[[nodiscard]] int64_t outage_tried_seconds(const ConnectRetry& retry);

// The shortest look-up before an attempt: enough for a receiver that answers
// to be heard.
inline constexpr int64_t kShortestLookupMs = 1000;
// When the look-up for the receiver before an attempt that begins at `now_ns`
// must end: after its whole length `length_ns` (the browse of the user's scan
// setting and the port scan after it, discovery_length); in a rebuild never past
// its minute, so that a long scan setting does not stretch it, though never
// sooner than the shortest look-up (an attempt after the minute still looks).
[[nodiscard]] int64_t lookup_deadline_ns(const ConnectRetry& retry, int64_t now_ns, int64_t length_ns);
