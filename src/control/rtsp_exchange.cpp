#include "control/rtsp_exchange.h"

#include <algorithm>
#include <chrono>

#include "control/control_frame.h"
#include "control/rtsp_connect.h"
#include "control/rtsp_failure_kind.h"
#include "control/rtsp_reader.h"
#include "core/text.h"
#include "net/tcp_connect.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

constexpr size_t kReadChunkBytes = 2048;

std::string request_context(std::string_view method, uint32_t cseq) {
  return std::string(method) + " cseq=" + std::to_string(cseq);
}

using Clock = std::chrono::steady_clock;

// A whole response must arrive within one I/O time-out: the socket's own
// time-out bounds each receive, so a receiver trickling a byte now and then
// would otherwise hold the worker for as long as it likes.
Clock::time_point response_deadline() { return Clock::now() + std::chrono::milliseconds(rtsp_io_timeout_ms()); }

// Fills `into` completely; false at the peer's close, an error or the deadline.
// `received` then reads as a wait-for-all receive would return: the bytes had
// before the peer closed, or -1 with the error in `wsa`.
bool receive_exactly(int sock, std::span<uint8_t> into, Clock::time_point deadline, long& received, int& wsa) {
  for (size_t filled = 0; filled < into.size();) {
    const long n = receive_before(sock, into.data() + filled, into.size() - filled, deadline, wsa);
    if (n <= 0) {
      received = n == 0 ? static_cast<long>(filled) : n;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  received = static_cast<long>(into.size());
  return true;
}

// The failure text of a receive that ended a read (wsa 0 when the peer closed).
// The encrypted reader also names the cipher direction.
std::string recv_failure(const char* what, std::string_view method, uint32_t cseq, long received, int wsa,
                         const ControlCipherState* cipher = nullptr) {
  std::string text = std::string(what) + request_context(method, cseq) + " recv=" + std::to_string(received) +
                     " wsa=" + std::to_string(wsa);
  // Words a person reads; they come from the number, never from the C library's wording.
  if (wsa == kWsaConnectionReset) text += " Connection reset";
  if (wsa == kWsaConnectionRefused) text += " Connection refused";
  if (cipher) text += std::string(" cipher_direction=") + cipher_direction_name(*cipher);
  return text;
}

// What ended a read that got `received` (the peer's end of stream when not
// negative) or failed with `wsa`.
RtspFailureKind receive_failure_kind(long received, int wsa) {
  return received >= 0 ? RtspFailureKind::Closed : rtsp_failure_kind_of_socket_error(wsa);
}

// Ends the use of the connection: `error` becomes the reason no request may
// follow, and says so itself; the connection keeps the first failure's kind.
void give_up_connection(HkpClient& client, std::string& error, RtspFailureKind kind) {
  error += " ";
  error += kRtspConnectionUnusable;
  if (client.unusable_reason.empty()) {
    client.unusable_reason = error;
    client.unusable_kind = kind;
  }
}

// False, with the reason in `error`, once a failed exchange has left the
// connection unusable: nothing is numbered, sealed or sent then.
bool connection_usable(const HkpClient& client, std::string& error) {
  if (client.unusable_reason.empty()) return true;
  error = "RTSP request not sent: the connection is unusable after: " + client.unusable_reason;
  return false;
}

// True when the answer echoes the request's CSeq, the only proof that it is
// this request's answer and not a late one to an earlier request.
bool echoes_cseq(const RtspResponse& response, std::string_view method, uint32_t cseq, std::string& error) {
  const std::string echoed = find_header(response.headers, "CSeq");
  if (echoed == std::to_string(cseq)) return true;
  const bool number = !echoed.empty() && echoed.size() <= 10 &&
                      std::all_of(echoed.begin(), echoed.end(), [](char c) { return c >= '0' && c <= '9'; });
  error = "RTSP answer with CSeq " + (number ? echoed : std::string(echoed.empty() ? "none" : "malformed")) +
          " is not the answer to " + request_context(method, cseq);
  return false;
}

// Numbers the request, records it as the last request and returns its plaintext.
SecretBytes prepare_request(HkpClient& client, std::string_view method, std::string_view uri,
                            std::string_view content_type, std::span<const uint8_t> body,
                            const RtspHeaderList& extra_headers, std::span<const uint8_t> key_in_body,
                            uint32_t& cseq) {
  cseq = static_cast<uint32_t>(client.cseq++);
  std::string head = build_rtsp_request_head(client, method, uri, cseq, content_type, body.size(), extra_headers);
  head += "\r\n";
  SecretBytes bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  client.last_request_head = std::move(head);
  client.last_request_bytes = with_key_fingerprint(bytes, key_in_body);
  client.last_request_method = std::string(method);
  client.last_request_cseq = cseq;
  return bytes;
}

}  // namespace

std::vector<uint8_t> with_key_fingerprint(std::span<const uint8_t> bytes, std::span<const uint8_t> key) {
  if (key.empty()) return {bytes.begin(), bytes.end()};
  const std::string fingerprint = fnv1a64_hex(key);
  std::vector<uint8_t> copy;
  auto from = bytes.begin();
  for (auto at = std::search(from, bytes.end(), key.begin(), key.end()); at != bytes.end();
       at = std::search(from, bytes.end(), key.begin(), key.end())) {
    copy.insert(copy.end(), from, at);
    copy.insert(copy.end(), fingerprint.begin(), fingerprint.end());
    from = at + static_cast<std::ptrdiff_t>(key.size());
  }
  copy.insert(copy.end(), from, bytes.end());
  return copy;
}

bool send_rtsp_bytes(HkpClient& client, std::span<const uint8_t> bytes, std::string& error) {
  std::string detail;
  int dead = 0;
  if (!check_socket_alive(client.sock, detail, dead)) {
    error = "RTSP socket dead before send: " + detail;
    give_up_connection(client, error, rtsp_failure_kind_of_socket_error(dead));
    return false;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = send_no_signal(client.sock, bytes.data() + sent, bytes.size() - sent, 0);
    if (n <= 0) {
      const int wsa = last_socket_error();
      error = "RTSP send failed wsa=" + std::to_string(wsa);
      give_up_connection(client, error, rtsp_failure_kind_of_socket_error(wsa));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RtspResponse> send_plain_rtsp(HkpClient& client, std::string_view method, std::string_view uri,
                                            std::string_view content_type, std::span<const uint8_t> body,
                                            const RtspHeaderList& extra_headers, std::string& error) {
  if (!connection_usable(client, error)) return std::nullopt;
  uint32_t cseq = 0;
  const SecretBytes bytes = prepare_request(client, method, uri, content_type, body, extra_headers, {}, cseq);
  if (!send_rtsp_bytes(client, bytes, error)) return std::nullopt;
  return read_plain_rtsp_response(client, method, cseq, error);
}

std::optional<RtspResponse> read_plain_rtsp_response(HkpClient& client, std::string_view method, uint32_t cseq,
                                                     std::string& error) {
  PlainResponseReader reader;
  uint8_t chunk[kReadChunkBytes];
  const Clock::time_point deadline = response_deadline();
  for (;;) {
    int wsa = 0;
    const long n = receive_before(client.sock, chunk, sizeof chunk, deadline, wsa);
    if (n <= 0) {
      const char* what = reader.head_end == 0 ? "RTSP read header failed for " : "RTSP read body failed for ";
      error = recv_failure(what, method, cseq, n, wsa);
      give_up_connection(client, error, receive_failure_kind(n, wsa));
      return std::nullopt;
    }
    std::string reason;
    switch (feed_plain_response(reader, std::span<const uint8_t>(chunk, static_cast<size_t>(n)), reason)) {
      case RtspReadProgress::NeedMore:
        continue;
      case RtspReadProgress::Failed:
        error = reason == kOversizedRtspHeader ? reason : reason + " for " + request_context(method, cseq);
        give_up_connection(client, error, RtspFailureKind::Protocol);
        return std::nullopt;
      case RtspReadProgress::Done:
        if (!echoes_cseq(reader.response, method, cseq, error)) {
          give_up_connection(client, error, RtspFailureKind::Protocol);
          return std::nullopt;
        }
        adopt_session_header(client, reader.response);
        return std::move(reader.response);
    }
  }
}

std::optional<RtspResponse> send_encrypted_rtsp(HkpClient& client, std::string_view method, std::string_view uri,
                                                std::string_view content_type, std::span<const uint8_t> body,
                                                const RtspHeaderList& extra_headers, std::string& error,
                                                std::span<const uint8_t> key_in_body) {
  if (!is_control_cipher_installed(client)) {
    error = "send_encrypted_rtsp called before HKP control cipher install";
    return std::nullopt;
  }
  if (!connection_usable(client, error)) return std::nullopt;
  uint32_t cseq = 0;
  const SecretBytes plaintext =
      prepare_request(client, method, uri, content_type, body, extra_headers, key_in_body, cseq);
  const std::vector<uint8_t> frame = encrypt_control_frame(client.cipher, plaintext, error);
  if (frame.empty() || !send_rtsp_bytes(client, frame, error)) return std::nullopt;
  return read_encrypted_rtsp_response(client, method, cseq, error);
}

std::optional<RtspResponse> read_encrypted_rtsp_response(HkpClient& client, std::string_view method, uint32_t cseq,
                                                         std::string& error) {
  const Clock::time_point deadline = response_deadline();
  uint8_t length_bytes[2];
  long received = 0;
  int wsa = 0;
  if (!receive_exactly(client.sock, length_bytes, deadline, received, wsa)) {
    error = recv_failure("encrypted RTSP frame length read failed for ", method, cseq, received, wsa, &client.cipher);
    give_up_connection(client, error, receive_failure_kind(received, wsa));
    return std::nullopt;
  }
  std::vector<uint8_t> sealed((length_bytes[0] | (length_bytes[1] << 8)) + kControlFrameTagBytes);
  if (!receive_exactly(client.sock, sealed, deadline, received, wsa)) {
    error = recv_failure("encrypted RTSP frame body read failed for ", method, cseq, received, wsa, &client.cipher);
    give_up_connection(client, error, receive_failure_kind(received, wsa));
    return std::nullopt;
  }
  const auto plaintext = decrypt_control_frame(client.cipher, length_bytes, sealed, error);
  if (!plaintext) {
    give_up_connection(client, error, RtspFailureKind::Protocol);
    return std::nullopt;
  }
  RtspResponse response;
  std::string reason;
  if (!parse_framed_response(*plaintext, response, reason)) {
    error = reason + " for " + request_context(method, cseq);
    give_up_connection(client, error, RtspFailureKind::Protocol);
    return std::nullopt;
  }
  if (!echoes_cseq(response, method, cseq, error)) {
    give_up_connection(client, error, RtspFailureKind::Protocol);
    return std::nullopt;
  }
  adopt_session_header(client, response);
  return response;
}
