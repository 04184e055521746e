#include "playback/worker/plain_failure_line.h"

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

std::string plain_connect_failure_line(ConnectFailure failure, const std::string& endpoint) {
  return plain_failure_line("the receiver at " + endpoint + connect_cause(failure));
}

std::string plain_receiver_gone_line(const std::string& endpoint, int64_t seconds) {
  return plain_failure_line("the receiver at " + endpoint + " went away; tried to reach it again for " +
                            std::to_string(seconds) + " s");
}
