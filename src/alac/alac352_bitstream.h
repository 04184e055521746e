#pragma once
// The own ALAC352 bit cursor, used both for writing and for reading, and the
// small helpers every own encode path shares. Bits are MSB first: bit p lives
// in byte p / 8 at bit 7 - p % 8. Writers only OR bits in, so a writer's buffer
// is zeroed before the first write. Caller memory only; any thread.
#include <cstdint>

struct Alac352BitStream {
  uint8_t* data = nullptr;  // caller's buffer, not owned
  uint64_t capacity = 0;    // bytes
  uint64_t position = 0;    // next bit
  bool ok = true;           // cleared by the first access past the end, never set again
};

[[nodiscard]] Alac352BitStream alac352_writer(uint8_t* data, uint64_t capacity);
// A reading cursor never writes through data.
[[nodiscard]] Alac352BitStream alac352_reader(const uint8_t* data, uint64_t capacity);

// Writes the low n bits of value, most significant first. Fails without
// writing when ok is clear or n > 32; when the buffer ends part-way the bits
// before the end stay, ok is cleared and the call fails.
[[nodiscard]] bool put_bits(Alac352BitStream& s, uint32_t value, uint32_t n);
// Reads n bits (0..32). A read past the end clears ok and fails.
[[nodiscard]] bool get_bits(Alac352BitStream& s, uint32_t n, uint32_t& value);

// True only for "1", "true", "TRUE", "yes", "YES" (no case folding, no
// trimming); reads the environment at every call.
[[nodiscard]] bool env_flag_yes(const char* name);

// out[0] = samples[0], out[i] = samples[i] - samples[i - 1]. Nothing for null
// pointers or count 0.
void first_difference(const int16_t* samples, uint32_t count, int32_t* out);

// Adapters that let the shared adaptive-Golomb rules run on this cursor. The
// source reads zeros past the end and may step back one bit; its user judges
// the final position against the capacity.
struct Alac352BitSink {
  Alac352BitStream& s;
  void put(uint32_t value, uint32_t n) { (void)put_bits(s, value, n); }
};
struct Alac352BitSource {
  Alac352BitStream& s;
  [[nodiscard]] uint32_t peek32() const;
  void skip(uint32_t n);
  uint32_t read(uint32_t n);
  void unread(uint32_t n) { s.position = n > s.position ? 0 : s.position - n; }
};
