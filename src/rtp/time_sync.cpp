/*
 * Builds sync packets that tie an RTP timestamp to an NTP time, and converts system clock ticks to
 * that format.
 */
#include "rtp/time_sync.h"

#include "core/wire_bytes.h"
#include "platform/perf_counter.h"

std::atomic<uint16_t> g_pt84_sequence{1};

std::vector<uint8_t> build_pt84_sync_packet(uint32_t rtp_timestamp, uint64_t ntp_time) {
  uint16_t sequence = g_pt84_sequence.fetch_add(1);
  std::vector<uint8_t> packet(kPt84PacketLength);
  packet[0] = 0x90;
  packet[1] = 0xD4;
  put_be16(packet, 2, sequence);
  put_be32(packet, 4, rtp_timestamp);
  put_be64(packet, 8, ntp_time);
  put_be32(packet, 16, rtp_timestamp);
  return packet;
}

uint64_t ntp_time_from_unix_100ns(uint64_t ticks) {
  uint64_t seconds = ticks / 10'000'000;
  uint64_t rest = ticks % 10'000'000;
  uint64_t upper = (seconds + kNtpUnixEpochOffsetSeconds) & 0xFFFFFFFFULL;
  // Scales the rest to 1/2^32 seconds: 5,000,000 ticks give 0x80000000, half a second. With rest
  // below 10,000,000 the product fits 64 bits.
  uint64_t lower = (rest * 429'496'729'600ULL) / 1'000'000'000ULL;
  return (upper << 32) | lower;
}

uint64_t ntp_time_now() { return ntp_time_from_unix_100ns(system_clock_100ns()); }
