/*
 * Converts the ALAC configuration between its 24 big-endian bytes and the struct. Reading first
 * steps over optional atom headers, then takes the fields from fixed offsets. Writing uses the
 * same offsets, so the two functions must change together, and produces the bare form without atom
 * headers.
 */
#include "alac/codec/alac_config.h"

#include <cstring>
#include <span>

#include "core/wire_bytes.h"

namespace {

// Moves the caller's pointer and length past one header whose bytes 4 to 7 match kind, and
// otherwise leaves both alone. The length test comes first so the compare stays inside the input.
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
  if (skip_atom(bytes, length, "frma")) where.wrapped = true;
  if (skip_atom(bytes, length, "alac")) where.wrapped = true;
  where.offset = static_cast<size_t>(bytes - start);
  // With both headers, 48 input bytes leave exactly 24 at offset 24; with 47 the function returns
  // here and config stays untouched.
  if (length < kAlacConfigBytes) return where;
  where.found = true;
  const std::span<const uint8_t> in(bytes, kAlacConfigBytes);
  config.frame_length = get_be32(in, 0);
  config.compatible_version = bytes[4];
  config.bit_depth = bytes[5];
  config.pb = bytes[6];
  config.mb = bytes[7];
  config.kb = bytes[8];
  config.num_channels = bytes[9];
  config.max_run = get_be16(in, 10);
  config.max_frame_bytes = get_be32(in, 12);
  config.avg_bit_rate = get_be32(in, 16);
  config.sample_rate = get_be32(in, 20);
  return where;
}

void alac_config_write(const AlacSpecificConfig& config, uint8_t* out) {
  if (out == nullptr) return;
  const std::span<uint8_t> o(out, kAlacConfigBytes);
  put_be32(o, 0, config.frame_length);
  out[4] = config.compatible_version;
  out[5] = config.bit_depth;
  out[6] = config.pb;
  out[7] = config.mb;
  out[8] = config.kb;
  out[9] = config.num_channels;
  put_be16(o, 10, config.max_run);
  put_be32(o, 12, config.max_frame_bytes);
  put_be32(o, 16, config.avg_bit_rate);
  put_be32(o, 20, config.sample_rate);
}
