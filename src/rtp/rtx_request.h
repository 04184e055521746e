#pragma once
// Retransmission requests (payload type 85) and replies (payload type 86).
// Pure functions over bytes; any thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

struct Pt85Request {
  uint16_t start_sequence = 0;
  uint16_t count = 0;  // 1..256
  std::string parse_shape;
  bool canonical_offsets = false;  // the 12-byte layout
};

inline constexpr uint16_t kPt85MaxCount = 256;
inline constexpr size_t kPt86HeaderLength = 10;

extern std::atomic<uint16_t> g_pt85_request_sequence;  // 0xB003 at start

// Empty when the datagram is not a retransmission request this side serves.
[[nodiscard]] std::optional<Pt85Request> parse_pt85_request(std::span<const uint8_t> datagram, bool from_receiver);
// True only when the cached wire bytes and the recorded fields both carry the
// requested sequence number; reason (when given) says why not, or "ok".
[[nodiscard]] bool verify_cached_rtp_packet(const RtpWirePacket& cached, uint16_t requested, std::string* reason);
[[nodiscard]] std::vector<uint8_t> build_pt86_reply(uint16_t reply_counter, uint16_t requested,
                                                    const RtpWirePacket& cached);
[[nodiscard]] std::vector<uint8_t> build_pt85_stimulus_request(uint16_t start_sequence, uint16_t count);
// ZEVADEZ_M5_STIMULUS is exactly "1", "true" or "TRUE".
[[nodiscard]] bool m5_stimulus_enabled();
