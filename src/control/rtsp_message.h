#pragma once
// RTSP request heads and response records: pure text functions, no sockets.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HkpClient;

// Headers a caller adds to one request, in the caller's order.
using RtspHeaderList = std::vector<std::pair<std::string, std::string>>;
using RtspHeaderMap = std::map<std::string, std::string>;

struct RtspResponse {
  uint16_t status = 0;  // 0 when the status line holds no number
  std::string status_text;
  RtspHeaderMap headers;  // names as received; a later line replaces the value
  std::vector<uint8_t> body;
};

// Bounds on what a receiver may make us buffer for one response.
inline constexpr size_t kMaxRtspHeaderBytes = 65536;
inline constexpr uint32_t kMaxRtspBodyBytes = 1u << 20;

// Request line, CSeq, Content-Length (left out only for a bodiless "GET"), then
// the identity headers and the extras sorted by name (byte order). The head
// ends after the last header line; senders add the empty line.
[[nodiscard]] std::string build_rtsp_request_head(const HkpClient& client, std::string_view method,
                                                  std::string_view uri, uint32_t cseq, std::string_view content_type,
                                                  size_t body_length, const RtspHeaderList& extra_headers);
// Value of the first header (map order) whose name matches case-insensitively;
// empty when none.
[[nodiscard]] std::string find_header(const RtspHeaderMap& headers, std::string_view name);
[[nodiscard]] bool is_success_status(int status);

// Position just after the first CR LF CR LF at or after `from`, if any.
[[nodiscard]] std::optional<size_t> find_head_terminator(std::span<const uint8_t> bytes, size_t from = 0);
// Status line and header lines of a response head (the bytes before the
// terminator) into status, status_text and headers.
void parse_rtsp_head(std::string_view head, RtspResponse& response);

struct ContentLength {
  bool ok = false;
  uint32_t length = 0;
  std::string error;  // why the header was refused
};
// The response's Content-Length: 0 when absent; refused when it is not a
// number, negative, or above kMaxRtspBodyBytes.
[[nodiscard]] ContentLength read_content_length(const RtspHeaderMap& headers);
// A non-empty Session header replaces the client's session id (up to ';').
void adopt_session_header(HkpClient& client, const RtspResponse& response);
