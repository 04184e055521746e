#pragma once
// Assembling one RTSP response from whatever pieces the socket delivers, and
// reading the plaintext of one decrypted response frame. Pure: bytes in,
// progress out; the socket loops own the receives.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control/rtsp_message.h"

enum class RtspReadProgress { NeedMore, Done, Failed };

inline constexpr const char* kOversizedRtspHeader = "oversized RTSP header";

// One plain response in progress. Holds at most kMaxRtspHeaderBytes before
// the head is complete and the declared body (bounded) after it.
struct PlainResponseReader {
  std::vector<uint8_t> buffer;
  size_t head_end = 0;  // 0 until the head terminator was seen
  uint32_t content_length = 0;
  RtspResponse response;
};

// Adds one received piece. Done: `response` holds the head and exactly
// content_length body bytes (bytes past them are dropped). Failed: `error`
// says why ("oversized RTSP header" or a Content-Length refusal).
[[nodiscard]] RtspReadProgress feed_plain_response(PlainResponseReader& reader, std::span<const uint8_t> piece,
                                                   std::string& error);

// The plaintext of one response frame: head, empty line, body. False with
// `error` set when the terminator is missing, the Content-Length is refused or
// the declared body is longer than the frame carries.
[[nodiscard]] bool parse_framed_response(std::span<const uint8_t> plaintext, RtspResponse& response,
                                         std::string& error);
