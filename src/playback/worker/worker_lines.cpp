/*
 * Turns worker text and receiver records into log output: empty text is dropped, a rebuild's
 * attempt lines take the diagnostic path, and an endpoint that does not resolve becomes "none"
 * instead of failing.
 */
#include "playback/worker/worker_lines.h"

#include <optional>

#include "core/log.h"
#include "net/endpoint.h"
#include "net/receiver_choice.h"

void log_if_any(const std::string& text) {
  if (!text.empty()) log_line(text);
}

void log_attempt_lines(bool rebuild, const std::string& text) {
  if (text.empty()) return;
  if (rebuild) {
    log_diagnostic_line(text);
  } else {
    log_line(text);
  }
}

std::string worker_endpoint_text(const ReceiverRecord& receiver, bool prefer_ipv6) {
  const std::optional<NetworkEndpoint> endpoint = resolve_raop_endpoint(receiver, prefer_ipv6);
  return endpoint ? format_endpoint(*endpoint) : std::string("none");
}
