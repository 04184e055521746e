#include "control/rtsp_failure_kind.h"

#include <charconv>
#include <optional>

#include "platform/socket_errors.h"

namespace {

// The signed number right after the first `key` in `text`.
std::optional<long> number_after(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + key.size());
  long value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

bool is_broken_connection_error(long wsa) {
  return wsa == kWsaConnectionReset || wsa == kWsaConnectionAborted || wsa == kWsaNotConnected ||
         wsa == kWsaShutdown;
}

}  // namespace

RtspFailureKind classify_rtsp_failure(std::string_view error) {
  if (error.find("RTSP socket dead before send") != std::string_view::npos) return RtspFailureKind::ConnectionGone;
  const std::optional<long> wsa = number_after(error, "wsa=");
  if (error.find("RTSP send failed") != std::string_view::npos) {
    return wsa && is_broken_connection_error(*wsa) ? RtspFailureKind::ConnectionGone : RtspFailureKind::Other;
  }
  const std::optional<long> received = number_after(error, " recv=");
  if (!received || !wsa) return RtspFailureKind::Other;
  // A read that met the peer's end of stream reports what it had with no error.
  if ((*received >= 0 && *wsa == 0) || is_broken_connection_error(*wsa)) return RtspFailureKind::ConnectionGone;
  if (*wsa == kWsaTimedOut || *wsa == kWsaWouldBlock) return RtspFailureKind::TimedOut;
  return RtspFailureKind::Other;
}
