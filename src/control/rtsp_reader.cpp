/*
 * Assembles a plain response over many receives, or parses a decrypted frame in one call;
 * take_head is the shared step from head bytes to headers and body length. For plain responses the
 * progress lives in PlainResponseReader: while head_end is 0 the terminator is searched for,
 * afterwards only the byte count matters. Nothing here resets a reader, so each response needs a
 * fresh one.
 */
#include "control/rtsp_reader.h"

#include <string_view>

namespace {

std::string_view head_text(std::span<const uint8_t> bytes, size_t head_end) {
  return {reinterpret_cast<const char*>(bytes.data()), head_end};
}

// Parses the head and the declared length; false with `error` on a refusal.
bool take_head(std::span<const uint8_t> bytes, size_t head_end, RtspResponse& response, uint32_t& length,
               std::string& error) {
  parse_rtsp_head(head_text(bytes, head_end), response);
  ContentLength declared = read_content_length(response.headers);
  if (!declared.ok) {
    error = declared.error;
    return false;
  }
  length = declared.length;
  return true;
}

}  // namespace

RtspReadProgress feed_plain_response(PlainResponseReader& reader, std::span<const uint8_t> piece, std::string& error) {
  // The terminator may be split between pieces, so the search backs up three bytes: with 100 bytes
  // buffered it resumes at 97.
  const size_t searched = reader.buffer.size() < 3 ? 0 : reader.buffer.size() - 3;
  reader.buffer.insert(reader.buffer.end(), piece.begin(), piece.end());
  if (reader.head_end == 0) {
    auto end = find_head_terminator(reader.buffer, searched);
    // The limit counts everything buffered so far, including body bytes that came with the end of
    // the head. Once head_end is set this test no longer runs, so the body may grow past it.
    if (reader.buffer.size() > kMaxRtspHeaderBytes) {
      error = kOversizedRtspHeader;
      return RtspReadProgress::Failed;
    }
    if (!end) return RtspReadProgress::NeedMore;
    reader.head_end = *end;
    if (!take_head(reader.buffer, reader.head_end, reader.response, reader.content_length, error))
      return RtspReadProgress::Failed;
  }
  // With head_end 120 and a length of 30, 140 buffered bytes still need more and 150 complete the
  // response.
  const size_t total = reader.head_end + reader.content_length;
  if (reader.buffer.size() < total) return RtspReadProgress::NeedMore;
  reader.response.body.assign(reader.buffer.begin() + static_cast<std::ptrdiff_t>(reader.head_end),
                              reader.buffer.begin() + static_cast<std::ptrdiff_t>(total));
  return RtspReadProgress::Done;
}

bool parse_framed_response(std::span<const uint8_t> plaintext, RtspResponse& response, std::string& error) {
  auto end = find_head_terminator(plaintext);
  if (!end) {
    error = "encrypted RTSP response missing header terminator";
    return false;
  }
  uint32_t length = 0;
  if (!take_head(plaintext, *end, response, length, error)) return false;
  // Subtracting cannot wrap, as the terminator's end lies within the plaintext. Bytes beyond the
  // declared length are ignored.
  if (plaintext.size() - *end < length) {
    error = "encrypted RTSP response body longer than its frame: content_length=" + std::to_string(length) +
            " frame_body_len=" + std::to_string(plaintext.size() - *end);
    return false;
  }
  response.body.assign(plaintext.begin() + static_cast<std::ptrdiff_t>(*end),
                       plaintext.begin() + static_cast<std::ptrdiff_t>(*end + length));
  return true;
}
