#pragma once
// Explicit big-endian reads and writes over byte spans, shared by every wire
// format. Callers check lengths before they read; the writers need
// offset + width <= size.
#include <cstddef>
#include <cstdint>
#include <span>

inline void put_be16(std::span<uint8_t> out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}
inline void put_be32(std::span<uint8_t> out, size_t at, uint32_t value) {
  put_be16(out, at, static_cast<uint16_t>(value >> 16));
  put_be16(out, at + 2, static_cast<uint16_t>(value));
}
inline void put_be64(std::span<uint8_t> out, size_t at, uint64_t value) {
  put_be32(out, at, static_cast<uint32_t>(value >> 32));
  put_be32(out, at + 4, static_cast<uint32_t>(value));
}
[[nodiscard]] inline uint16_t get_be16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}
[[nodiscard]] inline uint32_t get_be32(std::span<const uint8_t> in, size_t at) {
  return (static_cast<uint32_t>(get_be16(in, at)) << 16) | get_be16(in, at + 2);
}
[[nodiscard]] inline uint64_t get_be64(std::span<const uint8_t> in, size_t at) {
  return (static_cast<uint64_t>(get_be32(in, at)) << 32) | get_be32(in, at + 4);
}
