#pragma once
// Bit buffers of the ALAC codec layer: bits are MSB first, fields are not byte
// aligned. Both work on caller memory, allocate nothing and may run on any
// thread (one buffer per thread). A buffer's state is a plain value: copying it
// keeps a restart point that the writer can return to.
#include <cstddef>
#include <cstdint>

struct AlacBitWriter {
  uint8_t* data = nullptr;
  size_t capacity = 0;     // bytes
  size_t byte_pos = 0;     // whole bytes already stored
  uint64_t pending = 0;    // bits not yet stored, right aligned
  uint32_t pending_bits = 0;
  bool overflow = false;   // a byte fell past the capacity and was dropped
};

// A null data pointer makes a counting writer: bits are counted, not stored.
void alac_bits_writer_init(AlacBitWriter& w, uint8_t* data, size_t capacity);
// Stores every whole byte of the pending bits.
void alac_bits_flush(AlacBitWriter& w);
// Writes the low n bits of value (n 0..32), most significant first. Inline
// and flushed four bytes at a time: the coders call it for every code.
inline void alac_bits_write(AlacBitWriter& w, uint32_t value, uint32_t n) {
  if (n == 0) return;
  if (n > 32) n = 32;
  if (w.pending_bits > 32) {
    if (w.byte_pos + 4 <= w.capacity) {
      const auto word = static_cast<uint32_t>(w.pending >> (w.pending_bits - 32));
      w.data[w.byte_pos] = static_cast<uint8_t>(word >> 24);
      w.data[w.byte_pos + 1] = static_cast<uint8_t>(word >> 16);
      w.data[w.byte_pos + 2] = static_cast<uint8_t>(word >> 8);
      w.data[w.byte_pos + 3] = static_cast<uint8_t>(word);
      w.byte_pos += 4;
      w.pending_bits -= 32;
    } else {
      alac_bits_flush(w);
    }
  }
  w.pending = (w.pending << n) | (value & ((uint64_t{1} << n) - 1));
  w.pending_bits += n;
}
// Pads with zero bits to the next byte boundary and stores every pending bit.
void alac_bits_align(AlacBitWriter& w);
[[nodiscard]] size_t alac_bits_position(const AlacBitWriter& w);

// Reads past the end yield zero bits; memory past the end is never touched.
struct AlacBitReader {
  const uint8_t* data = nullptr;
  size_t size = 0;      // bytes
  size_t position = 0;  // bits consumed
};

void alac_bits_reader_init(AlacBitReader& r, const uint8_t* data, size_t size);
// The next 32 bits without consuming them.
[[nodiscard]] uint32_t alac_bits_peek32(const AlacBitReader& r);
void alac_bits_skip(AlacBitReader& r, uint32_t n);
// Reads n bits (0..32) as an unsigned value.
[[nodiscard]] uint32_t alac_bits_read(AlacBitReader& r, uint32_t n);
// Steps back n bits (never before the start).
void alac_bits_unread(AlacBitReader& r, uint32_t n);
void alac_bits_reader_align(AlacBitReader& r);
// Whether the bits consumed so far pass the end of the data.
[[nodiscard]] bool alac_bits_overrun(const AlacBitReader& r);
