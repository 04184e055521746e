/*
 * Writes request heads and reads response heads. On the way out, build_rtsp_request_head joins the
 * client's identity headers with the caller's extras. On the way in, parse_rtsp_head fills a
 * response, and read_content_length and adopt_session_header then query its header map through
 * find_header. The two directions meet in the client's session_id: adopt_session_header stores it,
 * and identity_headers sends it with later requests.
 */
#include "control/rtsp_message.h"

#include <algorithm>
#include <cctype>

#include "control/hkp_client.h"
#include "core/text.h"

namespace {

constexpr const char* kActiveRemote = "5902418637";
constexpr const char* kUserAgent = "AirPlay/745.83";
constexpr const char* kClientName = "Tarn AirPlay Sender";

RtspHeaderList identity_headers(const HkpClient& client, std::string_view content_type) {
  RtspHeaderList list = {
      {"Active-Remote", kActiveRemote},
      {"DACP-ID", client.dacp_id},
      {"User-Agent", kUserAgent},
      {"X-Apple-Client-Name", kClientName},
      {"X-Apple-Device-ID", client.device_id},
      {"Client-Instance", client.dacp_id},
  };
  // Session and Content-Type are left out when empty, so a request made before a session id is
  // known has no blank Session line.
  if (!client.session_id.empty()) list.emplace_back("Session", client.session_id);
  if (!content_type.empty()) list.emplace_back("Content-Type", std::string(content_type));
  return list;
}

// Consumes one line from `rest` and returns a view into the same text. It cuts at LF and drops one
// CR, so CR LF and bare LF both work. Without an LF the whole remainder is the line and `rest`
// becomes empty, which ends the caller's loop.
std::string_view next_line(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Skips the first word unchecked, then reads the number. In "RTSP/1.0 200 OK" pos goes 0, 8, 9,
// giving status 200 and text "OK". Without a usable number the response is left as it was.
void parse_status_line(std::string_view line, RtspResponse& response) {
  size_t pos = line.find_first_not_of(" \t");
  pos = line.find_first_of(" \t", pos == std::string_view::npos ? line.size() : pos);
  pos = line.find_first_not_of(" \t", pos == std::string_view::npos ? line.size() : pos);
  if (pos == std::string_view::npos) return;
  uint32_t code = 0;
  size_t digits = 0;
  // Testing code before each digit keeps it at or below 655359, so it cannot wrap, and the check
  // below refuses it before the narrowing cast.
  while (pos + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[pos + digits])) && code <= 65535) {
    code = code * 10 + static_cast<uint32_t>(line[pos + digits] - '0');
    ++digits;
  }
  if (digits == 0 || code > 65535) return;
  response.status = static_cast<uint16_t>(code);
  response.status_text = trim_whitespace(line.substr(pos + digits));
}

}  // namespace

std::string build_rtsp_request_head(const HkpClient& client, std::string_view method, std::string_view uri,
                                    uint32_t cseq, std::string_view content_type, size_t body_length,
                                    const RtspHeaderList& extra_headers) {
  std::string head;
  head.append(method).append(" ").append(uri).append(" RTSP/1.0\r\n");
  head.append("CSeq: ").append(std::to_string(cseq)).append("\r\n");
  if (body_length != 0 || method != "GET")
    head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  RtspHeaderList list = identity_headers(client, content_type);
  // Extras are added, not merged: one that shares a name with an identity header is sent beside
  // it.
  list.insert(list.end(), extra_headers.begin(), extra_headers.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : list) head.append(name).append(": ").append(value).append("\r\n");
  return head;
}

// The map's keys are case-sensitive, hence the scan. If both "CSeq" and "cseq" arrived, "CSeq"
// wins because capitals sort first.
std::string find_header(const RtspHeaderMap& headers, std::string_view name) {
  const std::string wanted = to_lower_copy(name);
  for (const auto& [key, value] : headers)
    if (to_lower_copy(key) == wanted) return value;
  return {};
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

std::optional<size_t> find_head_terminator(std::span<const uint8_t> bytes, size_t from) {
  static constexpr uint8_t kTerminator[4] = {'\r', '\n', '\r', '\n'};
  if (from >= bytes.size()) return std::nullopt;
  auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), kTerminator, kTerminator + 4);
  if (it == bytes.end()) return std::nullopt;
  // The offset counts from the start of `bytes`, not from `from`, and includes the four terminator
  // bytes.
  return static_cast<size_t>(it - bytes.begin()) + 4;
}

void parse_rtsp_head(std::string_view head, RtspResponse& response) {
  std::string_view rest = head;
  parse_status_line(next_line(rest), response);
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line, so a value such as "a:b" stays whole.
    response.headers[trim_whitespace(line.substr(0, colon))] = trim_whitespace(line.substr(colon + 1));
  }
}

ContentLength read_content_length(const RtspHeaderMap& headers) {
  const std::string text = find_header(headers, "Content-Length");
  ContentLength out;
  // A header with a blank value looks the same as an absent one here and also means no body.
  if (text.empty()) {
    out.ok = true;
    return out;
  }
  size_t pos = text.front() == '+' ? 1 : 0;
  if (text.front() == '-') {
    out.error = "RTSP Content-Length is negative";
    return out;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    // Checking after each digit stops long numbers before `value` can overflow. The limit itself,
    // 1048576, is accepted, and the later cast to 32 bits loses nothing.
    if (value > kMaxRtspBodyBytes) {
      out.error = "RTSP Content-Length too large; limit=" + std::to_string(kMaxRtspBodyBytes);
      return out;
    }
  }
  if (digits == 0) {
    out.error = "RTSP Content-Length is not a number";
    return out;
  }
  out.ok = true;
  out.length = static_cast<uint32_t>(value);
  return out;
}

void adopt_session_header(HkpClient& client, const RtspResponse& response) {
  const std::string session = find_header(response.headers, "Session");
  // "ABC;timeout=60" stores "ABC"; without a ';' find returns npos and the whole value is kept.
  if (!session.empty()) client.session_id = session.substr(0, session.find(';'));
}
