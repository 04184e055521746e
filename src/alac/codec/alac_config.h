#pragma once
// The ALAC specific configuration (the "magic cookie"): 24 big-endian bytes,
// possibly behind a 12-byte 'frma' atom header and/or a 12-byte 'alac' atom
// header. Pure functions over bytes.
#include <cstddef>
#include <cstdint>

inline constexpr size_t kAlacConfigBytes = 24;
inline constexpr size_t kAlacAtomHeaderBytes = 12;

struct AlacSpecificConfig {
  uint32_t frame_length = 0;
  uint8_t compatible_version = 0;
  uint8_t bit_depth = 0;
  uint8_t pb = 0;
  uint8_t mb = 0;
  uint8_t kb = 0;
  uint8_t num_channels = 0;
  uint16_t max_run = 0;
  uint32_t max_frame_bytes = 0;
  uint32_t avg_bit_rate = 0;
  uint32_t sample_rate = 0;
};

// Where the 24 configuration bytes were found.
struct AlacConfigLocation {
  bool found = false;    // 24 bytes remained after the atom headers
  bool wrapped = false;  // at least one atom header was skipped
  size_t offset = 0;     // 0, 12 or 24
};

// Skips a 'frma' header, then an 'alac' header (each at most once, in that
// order), and reads the configuration when 24 bytes remain.
[[nodiscard]] AlacConfigLocation alac_config_read(const uint8_t* bytes, size_t length, AlacSpecificConfig& config);
// Writes the 24 bytes; out must hold kAlacConfigBytes.
void alac_config_write(const AlacSpecificConfig& config, uint8_t* out);
