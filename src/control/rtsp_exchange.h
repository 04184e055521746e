#pragma once
// Request-response exchanges on the control connection: plain before pairing,
// one encrypted frame each way after it. Each response must arrive whole within
// one I/O time-out (rtsp_io_timeout_ms) from the start of its read. Called on
// the playback worker's thread under the control session's mutex; the client is
// not locked here.
// Failures return no response with the reason in `error`; nothing throws.
// An answer belongs to the request whose CSeq it echoes. A send or read that
// fails, a socket found dead before the send, or an answer that cannot be used
// (another CSeq, malformed, a frame that fails authentication) leaves the
// connection unusable: the client records the failure's kind
// (HkpClient::unusable_kind), every later send is refused with
// kRtspConnectionUnusable in its error, and so is the failing request's own
// error. Callers decide on the kind, never on the text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/hkp_client.h"
#include "control/rtsp_message.h"

inline constexpr std::string_view kRtspConnectionUnusable = "rtsp_connection_unusable=true";

// A copy of `bytes` with every run of the key's bytes replaced by the key's
// fingerprint text: how a request that carried a key is kept. The copy is
// built around the key and never holds it.
[[nodiscard]] std::vector<uint8_t> with_key_fingerprint(std::span<const uint8_t> bytes, std::span<const uint8_t> key);
// Liveness check, then the whole buffer; false with `error` replaced otherwise.
[[nodiscard]] bool send_rtsp_bytes(HkpClient& client, std::span<const uint8_t> bytes, std::string& error);
[[nodiscard]] std::optional<RtspResponse> send_plain_rtsp(HkpClient& client, std::string_view method,
                                                          std::string_view uri, std::string_view content_type,
                                                          std::span<const uint8_t> body,
                                                          const RtspHeaderList& extra_headers, std::string& error);
[[nodiscard]] std::optional<RtspResponse> read_plain_rtsp_response(HkpClient& client, std::string_view method,
                                                                   uint32_t cseq, std::string& error);
// Refused (nothing sent, CSeq kept) until the control cipher is installed.
// key_in_body: key bytes the body carries (the stream key of SETUP2); the
// request kept in last_request_bytes holds their fingerprint in their place.
[[nodiscard]] std::optional<RtspResponse> send_encrypted_rtsp(HkpClient& client, std::string_view method,
                                                              std::string_view uri, std::string_view content_type,
                                                              std::span<const uint8_t> body,
                                                              const RtspHeaderList& extra_headers, std::string& error,
                                                              std::span<const uint8_t> key_in_body = {});
[[nodiscard]] std::optional<RtspResponse> read_encrypted_rtsp_response(HkpClient& client, std::string_view method,
                                                                       uint32_t cseq, std::string& error);
