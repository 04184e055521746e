#include "playback/worker/plain_failure_line.h"

#include "control/tlv8.h"

namespace {

const char* connect_cause(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Refused: return " refused the connection (nothing accepts connections on that port)";
    case ConnectFailure::NoAnswer: return " did not answer";
    case ConnectFailure::PinRefused: return " refused the PIN";
    case ConnectFailure::NoEndpoint: return " has no address to connect to";
    case ConnectFailure::PairingFailed:
    case ConnectFailure::None: break;
  }
  return " did not complete pairing";
}

}  // namespace

std::string plain_failure_line(const std::string& cause) { return "Playback failed: " + cause + "."; }

std::string plain_connect_failure_line(ConnectFailure failure, const std::string& endpoint, uint8_t pairing_error) {
  std::string cause = "the receiver at " + endpoint + connect_cause(failure);
  if (failure == ConnectFailure::PairingFailed && pairing_error != 0) {
    cause += std::string(" (") + tlv8_error_name(pairing_error) + ", pair-setup error " +
             std::to_string(pairing_error) + ")";
  }
  return plain_failure_line(cause);
}

std::string plain_receiver_gone_line(const std::string& endpoint, int64_t seconds) {
  return plain_failure_line("the receiver at " + endpoint + " went away; tried to reach it again for " +
                            std::to_string(seconds) + " s");
}
