#pragma once
// Replies of the timing port: a 32-byte timing reply (payload type 83) to a
// timing request, a 48-byte NTP server reply to any other datagram of 48 bytes
// or more, nothing otherwise. Pure over bytes; the clock is a parameter.
#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <vector>

inline constexpr size_t kTimingReplyLength = 32;
inline constexpr size_t kNtpReplyLength = 48;

using NtpClock = std::function<uint64_t()>;

[[nodiscard]] bool is_timing_request(std::span<const uint8_t> datagram);
[[nodiscard]] std::vector<uint8_t> build_timing_reply_with(std::span<const uint8_t> datagram, const NtpClock& clock);
[[nodiscard]] std::vector<uint8_t> build_timing_reply(std::span<const uint8_t> datagram);

// The responder start's self test: the reply to a fixed request, judged.
struct TimingSelfTest {
  bool passed = false;
  bool seq_copied = false;
  bool cookie_copied = false;
  bool origin_copied = false;
  std::string response_header;  // hex of the first two reply bytes, or "none"
};
[[nodiscard]] TimingSelfTest run_timing_reply_self_test();
