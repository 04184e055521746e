#pragma once
// Line helpers shared by the stretches of a playback worker run.
#include <string>

#include "net/receiver_records.h"

// Writes the text through log_line unless it is empty.
void log_if_any(const std::string& text);
// A line of one connect or set-up attempt, unless it is empty. A rebuild's
// attempts repeat for a minute: their lines go to the log and stay out of the
// console's view (log_diagnostic_line), whatever their words.
void log_attempt_lines(bool rebuild, const std::string& text);
// The receiver's resolved endpoint as "address:port", or "none".
[[nodiscard]] std::string worker_endpoint_text(const ReceiverRecord& receiver, bool prefer_ipv6);
