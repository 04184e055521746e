/*
 * Moves bit fields in and out of a caller's byte buffer through one cursor. put_bits and get_bits
 * test the remaining room and clear ok when it runs out, after which both refuse further calls.
 * get_bits then takes its bits from peek32, which pads with zeros instead of failing. Two
 * independent helpers read an environment switch and build sample differences.
 */
#include "alac/alac352_bitstream.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

// A null buffer gets capacity 0, so the room checks stop any access through data.
Alac352BitStream alac352_writer(uint8_t* data, uint64_t capacity) {
  Alac352BitStream s;
  s.data = data;
  s.capacity = data == nullptr ? 0 : capacity;
  return s;
}

Alac352BitStream alac352_reader(const uint8_t* data, uint64_t capacity) {
  // The reading functions below never store through data.
  return alac352_writer(const_cast<uint8_t*>(data), capacity);
}

bool put_bits(Alac352BitStream& s, uint32_t value, uint32_t n) {
  if (!s.ok || n > 32) return false;
  if (n > 0 && s.position + n <= s.capacity * 8) {
    // Fits: OR the field into the (at most five) bytes it covers.
    const uint32_t skip = static_cast<uint32_t>(s.position % 8);
    // Aligns the field in a 40-bit window whose top byte is the cursor's byte. With skip 3 and n 4
    // the shift is 33, which puts the field in bits 4 to 1 of that byte.
    const uint64_t field = (uint64_t{value} & ((uint64_t{1} << n) - 1)) << (40 - skip - n);
    uint8_t* at = s.data + s.position / 8;
    for (uint32_t i = 0; i < (skip + n + 7) / 8; ++i) at[i] = static_cast<uint8_t>(at[i] | (field >> (32 - 8 * i)));
    s.position += n;
    return true;
  }
  // Reached for n 0, which succeeds at once, or when the field crosses the end: with 3 bits left
  // and n 4, the top 3 bits are stored before ok is cleared.
  while (n > 0) {
    const uint64_t byte = s.position / 8;
    if (byte >= s.capacity) {
      s.ok = false;
      return false;
    }
    const uint32_t room = 8 - static_cast<uint32_t>(s.position % 8);
    const uint32_t take = n < room ? n : room;
    const uint32_t bits = static_cast<uint32_t>((uint64_t{value} >> (n - take)) & ((1u << take) - 1));
    s.data[byte] = static_cast<uint8_t>(s.data[byte] | (bits << (room - take)));
    s.position += take;
    n -= take;
  }
  return true;
}

bool get_bits(Alac352BitStream& s, uint32_t n, uint32_t& value) {
  value = 0;
  if (!s.ok || n > 32) return false;
  if (s.position + n > s.capacity * 8) {
    s.ok = false;
    return false;
  }
  Alac352BitSource source{s};
  // n 0 is split off because shifting a 32-bit value by 32 is undefined.
  value = n == 0 ? 0 : source.peek32() >> (32 - n);
  s.position += n;
  return true;
}

bool env_flag_yes(const char* name) {
  const char* v = name == nullptr ? nullptr : std::getenv(name);
  if (v == nullptr) return false;
  for (const char* yes : {"1", "true", "TRUE", "yes", "YES"}) {
    if (std::strcmp(v, yes) == 0) return true;
  }
  return false;
}

void first_difference(const int16_t* samples, uint32_t count, int32_t* out) {
  if (samples == nullptr || out == nullptr || count == 0) return;
  out[0] = samples[0];
  // Widened first, since 32767 after -32768 gives 65535, which int16_t cannot hold.
  for (uint32_t i = 1; i < count; ++i) out[i] = int32_t{samples[i]} - samples[i - 1];
}

uint32_t Alac352BitSource::peek32() const {
  const uint64_t first = s.position / 8;
  uint64_t window = 0;
  if (first + 8 <= s.capacity) {
    uint8_t bytes[8];
    std::memcpy(bytes, s.data + first, 8);
    for (uint8_t b : bytes) window = (window << 8) | b;
    // The cast drops the bits before the cursor: at bit offset 3 the shift is 29, leaving the 32
    // bits that follow the first 3.
    return static_cast<uint32_t>(window >> (32 - s.position % 8));
  }
  // Near the end five bytes are enough, because 40 bits hold 32 at any offset from 0 to 7.
  for (uint64_t i = 0; i < 5; ++i) window = (window << 8) | (first + i < s.capacity ? s.data[first + i] : 0u);
  return static_cast<uint32_t>(window >> (8 - s.position % 8));
}

void Alac352BitSource::skip(uint32_t n) { s.position += n; }

uint32_t Alac352BitSource::read(uint32_t n) {
  const uint32_t value = n == 0 ? 0 : peek32() >> (32 - n);
  skip(n);
  return value;
}
