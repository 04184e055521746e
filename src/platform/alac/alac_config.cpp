/*
 * Converts an ALAC configuration between its 24-byte big-endian form and a struct. Reading steps
 * over optional wrapper atoms, reports where the configuration starts and then decodes it; writing
 * produces only the bare 24 bytes, without a wrapper.
 */
#include "platform/alac/alac_config.h"

#include <cstring>

namespace {

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Pointer and length move together, so the caller's later length check counts only the bytes left;
// on a mismatch neither changes.
bool skip_atom(const uint8_t*& bytes, size_t& length, const char* kind) {
  if (length < kAlacAtomHeaderBytes || std::memcmp(bytes + 4, kind, 4) != 0) return false;
  bytes += kAlacAtomHeaderBytes;
  length -= kAlacAtomHeaderBytes;
  return true;
}

}  // namespace

AlacConfigLocation alac_config_read(const uint8_t* bytes, size_t length, AlacSpecificConfig& config) {
  AlacConfigLocation where;
  if (bytes == nullptr) return where;
  const uint8_t* start = bytes;
  // The order matters: frma is tried before alac, so an frma that follows an alac is not skipped.
  if (skip_atom(bytes, length, "frma")) where.wrapped = true;
  if (skip_atom(bytes, length, "alac")) where.wrapped = true;
  where.offset = static_cast<size_t>(bytes - start);
  // Too little data leaves config untouched, while wrapped and offset still describe the atoms
  // skipped.
  if (length < kAlacConfigBytes) return where;
  where.found = true;
  config.frame_length = read_be32(bytes);
  config.compatible_version = bytes[4];
  config.bit_depth = bytes[5];
  config.pb = bytes[6];
  config.mb = bytes[7];
  config.kb = bytes[8];
  config.num_channels = bytes[9];
  config.max_run = static_cast<uint16_t>((bytes[10] << 8) | bytes[11]);
  config.max_frame_bytes = read_be32(bytes + 12);
  config.avg_bit_rate = read_be32(bytes + 16);
  config.sample_rate = read_be32(bytes + 20);
  return where;
}

void alac_config_write(const AlacSpecificConfig& config, uint8_t* out) {
  if (out == nullptr) return;
  write_be32(out, config.frame_length);
  out[4] = config.compatible_version;
  out[5] = config.bit_depth;
  out[6] = config.pb;
  out[7] = config.mb;
  out[8] = config.kb;
  out[9] = config.num_channels;
  // High byte first: 300 is stored as 0x01, 0x2C and read back as (1 << 8) | 44.
  out[10] = static_cast<uint8_t>(config.max_run >> 8);
  out[11] = static_cast<uint8_t>(config.max_run);
  write_be32(out + 12, config.max_frame_bytes);
  write_be32(out + 16, config.avg_bit_rate);
  write_be32(out + 20, config.sample_rate);
}
