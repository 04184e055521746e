/*
 * Packs and unpacks bit fields for the codec. The writer gathers bits in a 64-bit word and drains
 * whole bytes; the reader keeps only a bit position and rebuilds its window on each peek. Neither
 * stops at the end of its buffer: positions run on, and callers learn of it from the overflow flag
 * or alac_bits_overrun.
 */
#include "alac/codec/alac_bits.h"

void alac_bits_writer_init(AlacBitWriter& w, uint8_t* data, size_t capacity) {
  w = AlacBitWriter{};
  w.data = data;
  w.capacity = data == nullptr ? 0 : capacity;
}

void alac_bits_flush(AlacBitWriter& w) {
  while (w.pending_bits >= 8) {
    w.pending_bits -= 8;
    if (w.byte_pos < w.capacity) {
      w.data[w.byte_pos] = static_cast<uint8_t>(w.pending >> w.pending_bits);
    } else if (w.data != nullptr) {
      w.overflow = true;
    }
    // Advances for dropped and merely counted bytes too, so alac_bits_position stays exact without
    // a buffer.
    ++w.byte_pos;
  }
}

void alac_bits_align(AlacBitWriter& w) {
  if (w.pending_bits % 8 != 0) alac_bits_write(w, 0, 8 - w.pending_bits % 8);
  alac_bits_flush(w);
}

size_t alac_bits_position(const AlacBitWriter& w) { return w.byte_pos * 8 + w.pending_bits; }

void alac_bits_reader_init(AlacBitReader& r, const uint8_t* data, size_t size) {
  r = AlacBitReader{};
  r.data = data;
  r.size = data == nullptr ? 0 : size;
}

uint32_t alac_bits_peek32(const AlacBitReader& r) {
  const size_t first = r.position / 8;
  uint64_t window = 0;
  // Five bytes, because 32 bits starting mid-byte can span 39. At position 13 the window starts at
  // byte 1 and shifts right by 3; the cast then drops the 5 bits already consumed.
  for (size_t i = 0; i < 5; ++i) {
    const size_t at = first + i;
    window = (window << 8) | (at < r.size ? r.data[at] : 0u);
  }
  const uint32_t skip = static_cast<uint32_t>(r.position % 8);
  return static_cast<uint32_t>(window >> (8 - skip));
}

void alac_bits_skip(AlacBitReader& r, uint32_t n) { r.position += n; }

bool alac_bits_overrun(const AlacBitReader& r) { return r.position > r.size * 8; }

uint32_t alac_bits_read(AlacBitReader& r, uint32_t n) {
  // Without this return, the shift below would be by 32, which is undefined for a 32-bit value.
  if (n == 0) return 0;
  if (n > 32) n = 32;
  const uint32_t value = alac_bits_peek32(r) >> (32 - n);
  alac_bits_skip(r, n);
  return value;
}

void alac_bits_unread(AlacBitReader& r, uint32_t n) { r.position = n > r.position ? 0 : r.position - n; }

void alac_bits_reader_align(AlacBitReader& r) {
  const uint32_t rest = static_cast<uint32_t>(r.position % 8);
  if (rest != 0) alac_bits_skip(r, 8 - rest);
}
