#pragma once
// Where a stream's RTP numbering starts, and the payload type written on the wire.
// Both operations run on the playback worker's thread.
#include <cstdint>
#include <optional>
#include <string>

#include "fsm/source_kind.h"

struct RtpEpoch {
  uint16_t sequence = 1;
  uint32_t timestamp = 0;  // 44100 Hz units
  uint32_t ssrc = 0x514F2807;
  std::string source_text;
};

inline constexpr uint32_t kDefaultRtpSsrc = 0x514F2807;

// A fresh epoch: lab variables first, random values otherwise; never a zero
// sequence number or SSRC.
[[nodiscard]] RtpEpoch make_initial_rtp_epoch();
// Stores (WASAPI loopback) or clears the performance-counter seed that
// make_initial_rtp_epoch reads, and logs one line.
void seed_rtp_epoch_source(SourceKind kind);
// 106 stays 106; every other value becomes 96.
[[nodiscard]] uint8_t normalize_rtp_payload_type(int requested);

// The seed lives in a mutex-guarded process variable rather than the
// environment, since nothing may set the environment while threads run. It
// starts from ZEVADEZ_WASAPI_QPC_100NS as the program was started with.
[[nodiscard]] std::optional<std::string> wasapi_qpc_seed_text();
void set_wasapi_qpc_seed_text(std::optional<std::string> text);

// The numeric rule shared by the lab variables: an unsigned 64-bit parse with
// automatic base that stops at the first foreign character; none without a digit.
[[nodiscard]] std::optional<uint64_t> parse_rtp_epoch_number(const char* text);
// (ticks / rate) * 44100 + ((ticks % rate) * 44100) / rate, modulo 2^32.
[[nodiscard]] uint32_t ticks_to_rtp_44100(uint64_t ticks, uint64_t ticks_per_second);
