#pragma once
// The last line of a session that could not start, in words a person reads:
// the technical lines above it stay as they are; this one names the cause.
#include <cstdint>
#include <string>

#include "control/hkp_client.h"

// "Playback failed: the receiver at <endpoint> refused the connection." and its kin.
// A pairing that did not complete names the receiver's error value, when it
// gave one (`pairing_error`, 0 for none): "... (busy, pair-setup error 7).".
[[nodiscard]] std::string plain_connect_failure_line(ConnectFailure failure, const std::string& endpoint,
                                                     uint8_t pairing_error = 0);
// "Playback failed: the receiver at <endpoint> went away; tried to reach it
// again for <seconds> s.": a receiver lost after a session that streamed.
[[nodiscard]] std::string plain_receiver_gone_line(const std::string& endpoint, int64_t seconds);
// "Playback failed: <what went wrong with the source>."
[[nodiscard]] std::string plain_failure_line(const std::string& cause);
