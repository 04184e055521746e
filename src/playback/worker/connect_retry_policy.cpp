/*
 * Decides after each failed connect whether another attempt follows and after what pause. The
 * caller opens a cycle with begin_connect_retry, stamps later attempts with begin_attempt and
 * hands each failure to after_failed_connect. A first connect is bounded by a count, a rebuild by
 * the time since its first attempt.
 */
#include "playback/worker/connect_retry_policy.h"

#include <algorithm>

ConnectRetry begin_connect_retry(const ColdStartSettings& settings, bool after_stream, int64_t now_ns) {
  ConnectRetry retry;
  retry.after_stream = after_stream;
  retry.attempts = settings.connect_attempts;
  retry.pause_ms = settings.retry_delay_ms;
  retry.began_ns = now_ns;
  retry.attempt_began_ns = now_ns;
  retry.last_failure_ns = now_ns;
  return retry;
}

void begin_attempt(ConnectRetry& retry, int64_t now_ns) { retry.attempt_began_ns = now_ns; }

ConnectRetryStep after_failed_connect(ConnectRetry& retry, const AttemptFailure& failure, int64_t now_ns) {
  ++retry.failed_attempts;
  retry.last_failure_ns = now_ns;
  ConnectRetryStep step;
  if (failure.connect == ConnectFailure::PinRefused) return step;
  if (!retry.after_stream) {
    // With 3 attempts, the first and second failure allow another try and the third does not.
    step.again = retry.failed_attempts < retry.attempts;
    const bool connected_nothing = failure.not_found_again || failure.connect == ConnectFailure::NoEndpoint;
    step.pause_ms = step.again && !connected_nothing ? retry.pause_ms : 0;
    return step;
  }
  if (failure.connect == ConnectFailure::PairingFailed && failure.pairing_error != 0) return step;
  // Measured to the attempt's start, not its failure: one begun at 59 s that fails at 75 s is
  // still followed by another, one begun at 60 s is not.
  if (retry.attempt_began_ns - retry.began_ns >= kOutageWindowMs * 1'000'000) return step;
  const int64_t pause_ms = retry.next_outage_pause_ms;
  // The pauses run 250, 500, 1000, 2000 ms and then stay at 2000.
  retry.next_outage_pause_ms = std::min(pause_ms * 2, kOutagePauseCapMs);
  step.again = true;
  step.pause_ms = static_cast<uint64_t>(pause_ms);
  return step;
}

bool receiver_went_away(const AttemptFailure& failure) {
  return failure.not_found_again || failure.connect == ConnectFailure::Refused ||
         failure.connect == ConnectFailure::NoAnswer || failure.connect == ConnectFailure::NoEndpoint ||
         failure.connect == ConnectFailure::OtherDevice || failure.connect == ConnectFailure::Unconfirmed ||
         failure.connect == ConnectFailure::IdsDisagree;
}

int64_t outage_tried_seconds(const ConnectRetry& retry) {
  // Adding half a second before the division rounds to nearest: 12.5 s gives 13.
  return (retry.last_failure_ns - retry.began_ns + 500'000'000) / 1'000'000'000;
}

int64_t lookup_deadline_ns(const ConnectRetry& retry, int64_t now_ns, int64_t length_ns) {
  const int64_t whole = now_ns + length_ns;
  if (!retry.after_stream) return whole;
  const int64_t minute_end = retry.began_ns + kOutageWindowMs * 1'000'000;
  // An attempt at 59.5 s with a 5 s length may look until 60.5 s: the minute's end would leave
  // less than the shortest look-up.
  return std::min(whole, std::max(minute_end, now_ns + kShortestLookupMs * 1'000'000));
}
