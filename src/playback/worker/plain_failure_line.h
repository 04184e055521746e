#pragma once
// The lines a person reads about a session, in plain words: the last line of
// a session that could not start or could not be rebuilt, and the two lines
// that frame a rebuild that did not reach the receiver at once. The technical
// lines around them stay as they are; these name the cause.
#include <cstdint>
#include <string>

#include "control/hkp_client.h"
#include "playback/worker/connect_retry_policy.h"

// "Playback failed: the receiver at <endpoint> refused the connection." and its kin.
// A pairing that did not complete names the receiver's error value, when it
// gave one (`pairing_error`, 0 for none): "... (busy, pair-setup error 7).".
[[nodiscard]] std::string plain_connect_failure_line(ConnectFailure failure, const std::string& endpoint,
                                                     uint8_t pairing_error = 0);
// The end of a Play's first connect that did not reach the receiver, by what
// it did at the last attempt that reached it, and " and was not found again"
// when attempts after it did not find it at all.
[[nodiscard]] std::string plain_connect_end_line(const AttemptFailure& last, const std::string& endpoint);
// "The receiver is not back yet: another device answers at <endpoint>.": a
// rebuild's attempt met another device where it looked for the receiver.
[[nodiscard]] std::string plain_another_device_line(const std::string& endpoint);
// "Playback failed: the receiver at <endpoint> went away; tried to reach it
// again for <seconds> s.": a receiver lost after a session that streamed.
[[nodiscard]] std::string plain_receiver_gone_line(const std::string& endpoint, int64_t seconds);
// The end of a rebuild that did not reach the receiver again, by what its last
// attempt met: "went away" only when the receiver refused the connection, did
// not answer or had no address; else the connect's line, or the request the
// receiver refused after pairing with its status ("... answered SETUP with
// status 503 (Service Unavailable).").
[[nodiscard]] std::string plain_rebuild_end_line(const AttemptFailure& last, const std::string& endpoint,
                                                 int64_t seconds);
// The end of a session whose receiver was reached and paired and did not set
// the stream up: "... did not answer SETUP.", the request it refused with its
// status, or "... did not set the stream up."; a connect's failure gives the
// connect's line.
[[nodiscard]] std::string plain_set_up_end_line(const AttemptFailure& last, const std::string& endpoint);
// "Playback failed: the receiver at <endpoint> dropped the session <count>
// times in a row.": the restarts that follow each other are used up.
[[nodiscard]] std::string plain_dropped_in_a_row_line(const std::string& endpoint, uint32_t count);
// "Reconnecting to the receiver at <endpoint> ...": a rebuild begins.
[[nodiscard]] std::string plain_reconnecting_line(const std::string& endpoint);
// "Reconnected to the receiver at <endpoint>; the audio plays again.": the
// rebuilt session's stream has started.
[[nodiscard]] std::string plain_reconnected_line(const std::string& endpoint);
// "Playback failed: <what went wrong with the source>."
[[nodiscard]] std::string plain_failure_line(const std::string& cause);
