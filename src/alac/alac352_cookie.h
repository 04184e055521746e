#pragma once
// The ALAC352 magic cookie (24 bytes), its fmtp text and the check of a cookie
// against the ALAC352 contract. Pure functions; any thread.
#include <cstddef>
#include <cstdint>

#include "alac/codec/alac_config.h"

struct AlacCookieContract {
  uint32_t ok = 0;
  uint32_t raw24_or_wrapped = 0;  // exactly 24 raw bytes, or behind at least one atom header
  uint32_t frameLength = 0;
  uint32_t sampleRate = 0;
  uint32_t maxRun = 0;
  uint8_t compatibleVersion = 0;
  uint8_t bitDepth = 0;
  uint8_t pb = 0;
  uint8_t mb = 0;
  uint8_t kb = 0;
  uint8_t numChannels = 0;
  uint64_t config_offset = 0;  // 0, 12 or 24
  const char* text = nullptr;
};

// The configuration of the ALAC352 stream: 352 frames, 16-bit stereo, 44100 Hz.
[[nodiscard]] AlacSpecificConfig alac352_config();
// Writes the 24 cookie bytes; returns 24, or 0 for a null buffer.
size_t write_alac352_cookie(uint8_t* out);
// "352 0 16 40 10 14 2 255 1412 1411200 44100" with a terminating zero;
// 1 when the whole text fitted, else 0.
int write_alac352_fmtp(char* text, size_t size);
// The verdict for a cookie, raw or atom-wrapped; expected_frame_length 0
// means 352. maxFrameBytes and avgBitRate are not judged.
bool qoalac352_validate_magic_cookie_contract(const uint8_t* bytes, size_t length, uint32_t expected_frame_length,
                                              AlacCookieContract* contract);
// The same rules with a frame length that must match exactly (no default).
bool alac352_cookie_contract_exact(const uint8_t* bytes, size_t length, uint32_t frame_length,
                                   AlacCookieContract& contract);
