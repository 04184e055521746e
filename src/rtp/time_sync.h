#pragma once
// Time-sync packets (payload type 84) and the NTP clock reading they carry.
// Any thread: the sequence counter is advanced atomically.
#include <atomic>
#include <cstdint>
#include <vector>

inline constexpr size_t kPt84PacketLength = 20;
inline constexpr uint64_t kNtpUnixEpochOffsetSeconds = 2'208'988'800ULL;

extern std::atomic<uint16_t> g_pt84_sequence;  // 1 at start, shared by every sender, never reset

// 90 D4 seq(2) rtp_ts(4) ntp(8) rtp_ts(4); takes the next sync sequence number.
[[nodiscard]] std::vector<uint8_t> build_pt84_sync_packet(uint32_t rtp_timestamp, uint64_t ntp_time);
// The wall clock in the 64-bit NTP format.
[[nodiscard]] uint64_t ntp_time_now();
// 100 ns ticks since 1970 in the 64-bit NTP format.
[[nodiscard]] uint64_t ntp_time_from_unix_100ns(uint64_t ticks);
