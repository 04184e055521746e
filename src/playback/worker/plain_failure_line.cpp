/*
 * Builds each sentence from small parts: a cause joins the receiver's endpoint to what it did, and
 * plain_failure_line adds the opening words and the full stop. The connect, rebuild and set-up
 * endings share these parts and differ in what they look at first in AttemptFailure. A rebuild's
 * end tests for a receiver that went away, then hands over to the set-up end, which uses the
 * connect wording for a connect failure.
 */
#include "playback/worker/plain_failure_line.h"

#include "control/tlv8.h"

namespace {

// Each text starts with a space because it follows the endpoint directly. PairingFailed and None
// share the text after the switch, so a None that gets here also reads as a pairing that did not
// complete.
const char* connect_cause(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Refused: return " refused the connection (nothing accepts connections on that port)";
    case ConnectFailure::NoAnswer: return " did not answer";
    case ConnectFailure::PinRefused: return " refused the PIN";
    case ConnectFailure::NoEndpoint: return " has no address to connect to";
    case ConnectFailure::OtherDevice: return " is gone: another device answers in its place";
    case ConnectFailure::Unconfirmed: return " is gone: what answers in its place does not say which device it is";
    case ConnectFailure::IdsDisagree:
      return " names two devices: its GET /info gives another device id than its multicast DNS records";
    case ConnectFailure::PairingFailed:
    case ConnectFailure::None: break;
  }
  return " did not complete pairing";
}

// The names RTSP gives the statuses a receiver refuses a session's set-up
// with; nullptr for one it does not name.
const char* rtsp_status_name(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 451: return "Parameter Not Understood";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 470: return "Connection Authorization Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return nullptr;
  }
}

std::string receiver_at(const std::string& endpoint) { return "the receiver at " + endpoint; }

std::string connect_failure_cause(ConnectFailure failure, const std::string& endpoint, uint8_t pairing_error) {
  std::string cause = receiver_at(endpoint) + connect_cause(failure);
  // The error value belongs to PairingFailed alone: with any other failure a non-zero value is not
  // printed, and 0 adds no brackets.
  if (failure == ConnectFailure::PairingFailed && pairing_error != 0) {
    cause += std::string(" (") + tlv8_error_name(pairing_error) + ", pair-setup error " +
             std::to_string(pairing_error) + ")";
  }
  return cause;
}

}  // namespace

// Adds the closing full stop, so a cause passed in must not end with one.
std::string plain_failure_line(const std::string& cause) { return "Playback failed: " + cause + "."; }

std::string plain_connect_failure_line(ConnectFailure failure, const std::string& endpoint, uint8_t pairing_error) {
  return plain_failure_line(connect_failure_cause(failure, endpoint, pairing_error));
}

std::string plain_connect_end_line(const AttemptFailure& last, const std::string& endpoint) {
  std::string cause = connect_failure_cause(last.connect, endpoint, last.pairing_error);
  // Joined on before the full stop is added, giving for example "... did not answer and was not
  // found again."
  if (last.not_found_again) cause += " and was not found again";
  return plain_failure_line(cause);
}

std::string plain_another_device_line(const std::string& endpoint) {
  return "The receiver is not back yet: another device answers at " + endpoint + ".";
}

std::string plain_receiver_gone_line(const std::string& endpoint, int64_t seconds) {
  return plain_failure_line(receiver_at(endpoint) + " went away; tried to reach it again for " +
                            std::to_string(seconds) + " s");
}

std::string plain_rebuild_end_line(const AttemptFailure& last, const std::string& endpoint, int64_t seconds) {
  // Has to come first: the set-up line would word the same failure without the seconds spent
  // trying.
  if (receiver_went_away(last)) return plain_receiver_gone_line(endpoint, seconds);
  return plain_set_up_end_line(last, endpoint);
}

std::string plain_set_up_end_line(const AttemptFailure& last, const std::string& endpoint) {
  // Tested before the general connect failure below, which also matches NoAnswer but would leave
  // out the request that went unanswered.
  if (last.connect == ConnectFailure::NoAnswer && !last.refused_request.empty()) {
    return plain_failure_line(receiver_at(endpoint) + " did not answer " + last.refused_request);
  }
  if (last.connect != ConnectFailure::None) {
    return plain_connect_failure_line(last.connect, endpoint, last.pairing_error);
  }
  // Neither a connect failure nor a refused request is on record here, so there is no status to
  // quote.
  if (last.refused_request.empty()) return plain_failure_line(receiver_at(endpoint) + " did not set the stream up");
  std::string cause = receiver_at(endpoint) + " answered " + last.refused_request + " with status " +
                      std::to_string(last.refused_status);
  // A status without a name keeps just its number: 453 gives "status 453 (Not Enough Bandwidth)",
  // 499 gives "status 499".
  if (const char* name = rtsp_status_name(last.refused_status)) cause += std::string(" (") + name + ")";
  return plain_failure_line(cause);
}

std::string plain_dropped_in_a_row_line(const std::string& endpoint, uint32_t count) {
  return plain_failure_line(receiver_at(endpoint) + " dropped the session " + std::to_string(count) +
                            " times in a row");
}

std::string plain_reconnecting_line(const std::string& endpoint) {
  return "Reconnecting to " + receiver_at(endpoint) + " ...";
}

std::string plain_reconnected_line(const std::string& endpoint) {
  return "Reconnected to " + receiver_at(endpoint) + "; the audio plays again.";
}
