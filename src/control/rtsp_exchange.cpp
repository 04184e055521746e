#include "control/rtsp_exchange.h"

#include <sys/socket.h>

#include "control/control_frame.h"
#include "control/rtsp_reader.h"
#include "net/tcp_connect.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

constexpr size_t kReadChunkBytes = 2048;

std::string request_context(std::string_view method, uint32_t cseq) {
  return std::string(method) + " cseq=" + std::to_string(cseq);
}

// The failure text of a receive that ended a read; the socket error is taken
// first, before anything else can touch errno. The encrypted reader also names
// the cipher direction.
std::string recv_failure(const char* what, std::string_view method, uint32_t cseq, long received,
                         const ControlCipherState* cipher = nullptr) {
  const int wsa = last_socket_error();
  std::string text = std::string(what) + request_context(method, cseq) + " recv=" + std::to_string(received) +
                     " wsa=" + std::to_string(wsa);
  // Callers look for these words; they come from the number, never from the C library's wording.
  if (wsa == kWsaConnectionReset) text += " Connection reset";
  if (wsa == kWsaConnectionRefused) text += " Connection refused";
  if (cipher) text += std::string(" cipher_direction=") + cipher_direction_name(*cipher);
  return text;
}

// Numbers the request, records it as the last request and returns its plaintext.
SecretBytes prepare_request(HkpClient& client, std::string_view method, std::string_view uri,
                            std::string_view content_type, std::span<const uint8_t> body,
                            const RtspHeaderList& extra_headers, uint32_t& cseq) {
  cseq = static_cast<uint32_t>(client.cseq++);
  std::string head = build_rtsp_request_head(client, method, uri, cseq, content_type, body.size(), extra_headers);
  head += "\r\n";
  SecretBytes bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  client.last_request_head = std::move(head);
  client.last_request_bytes = bytes;
  client.last_request_method = std::string(method);
  client.last_request_cseq = cseq;
  return bytes;
}

}  // namespace

bool send_rtsp_bytes(HkpClient& client, std::span<const uint8_t> bytes, std::string& error) {
  std::string detail;
  if (!check_socket_alive(client.sock, detail)) {
    error = "RTSP socket dead before send: " + detail;
    return false;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = send_no_signal(client.sock, bytes.data() + sent, bytes.size() - sent, 0);
    if (n <= 0) {
      error = "RTSP send failed wsa=" + std::to_string(last_socket_error());
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RtspResponse> send_plain_rtsp(HkpClient& client, std::string_view method, std::string_view uri,
                                            std::string_view content_type, std::span<const uint8_t> body,
                                            const RtspHeaderList& extra_headers, std::string& error) {
  uint32_t cseq = 0;
  const SecretBytes bytes = prepare_request(client, method, uri, content_type, body, extra_headers, cseq);
  if (!send_rtsp_bytes(client, bytes, error)) return std::nullopt;
  return read_plain_rtsp_response(client, method, cseq, error);
}

std::optional<RtspResponse> read_plain_rtsp_response(HkpClient& client, std::string_view method, uint32_t cseq,
                                                     std::string& error) {
  PlainResponseReader reader;
  uint8_t chunk[kReadChunkBytes];
  for (;;) {
    const long n = ::recv(client.sock, chunk, sizeof chunk, 0);
    if (n <= 0) {
      const char* what = reader.head_end == 0 ? "RTSP read header failed for " : "RTSP read body failed for ";
      error = recv_failure(what, method, cseq, n);
      return std::nullopt;
    }
    std::string reason;
    switch (feed_plain_response(reader, std::span<const uint8_t>(chunk, static_cast<size_t>(n)), reason)) {
      case RtspReadProgress::NeedMore:
        continue;
      case RtspReadProgress::Failed:
        error = reason == kOversizedRtspHeader ? reason : reason + " for " + request_context(method, cseq);
        return std::nullopt;
      case RtspReadProgress::Done:
        adopt_session_header(client, reader.response);
        return std::move(reader.response);
    }
  }
}

std::optional<RtspResponse> send_encrypted_rtsp(HkpClient& client, std::string_view method, std::string_view uri,
                                                std::string_view content_type, std::span<const uint8_t> body,
                                                const RtspHeaderList& extra_headers, std::string& error) {
  if (!is_control_cipher_installed(client)) {
    error = "send_encrypted_rtsp called before HKP control cipher install";
    return std::nullopt;
  }
  uint32_t cseq = 0;
  const SecretBytes plaintext = prepare_request(client, method, uri, content_type, body, extra_headers, cseq);
  const std::vector<uint8_t> frame = encrypt_control_frame(client.cipher, plaintext, error);
  if (frame.empty() || !send_rtsp_bytes(client, frame, error)) return std::nullopt;
  return read_encrypted_rtsp_response(client, method, cseq, error);
}

std::optional<RtspResponse> read_encrypted_rtsp_response(HkpClient& client, std::string_view method, uint32_t cseq,
                                                         std::string& error) {
  uint8_t length_bytes[2];
  const long got = ::recv(client.sock, length_bytes, 2, MSG_WAITALL);
  if (got != 2) {
    error = recv_failure("encrypted RTSP frame length read failed for ", method, cseq, got, &client.cipher);
    return std::nullopt;
  }
  std::vector<uint8_t> sealed((length_bytes[0] | (length_bytes[1] << 8)) + kControlFrameTagBytes);
  for (size_t filled = 0; filled < sealed.size();) {
    const long n = ::recv(client.sock, sealed.data() + filled, sealed.size() - filled, 0);
    if (n <= 0) {
      error = recv_failure("encrypted RTSP frame body read failed for ", method, cseq, n, &client.cipher);
      return std::nullopt;
    }
    filled += static_cast<size_t>(n);
  }
  const auto plaintext = decrypt_control_frame(client.cipher, length_bytes, sealed, error);
  if (!plaintext) return std::nullopt;
  RtspResponse response;
  std::string reason;
  if (!parse_framed_response(*plaintext, response, reason)) {
    error = reason + " for " + request_context(method, cseq);
    return std::nullopt;
  }
  adopt_session_header(client, response);
  return response;
}
