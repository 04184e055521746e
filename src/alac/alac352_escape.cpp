/*
 * Stores samples uncompressed in a packet: element tag, header, raw 16-bit samples, end tag and
 * zero padding to a byte. put_escape_body writes the part after the tag and the 4-bit field behind
 * it, which the caller must have put first. Every exit of write_escape_packet goes through
 * escape_outcome, so the returned record and the optional output record agree.
 */
#include "alac/alac352_escape.h"

#include <cstring>

#include "alac/alac352_rice.h"
#include "alac/codec/alac_format.h"

bool put_escape_body(Alac352BitStream& s, const int16_t* pcm, uint32_t frames) {
  const bool partial = frames != kAlac352Frames;
  // The low bit of this field marks raw samples and the top bit an explicit frame count: 9 is
  // both, 1 a full block.
  bool ok = put_bits(s, 0, 12) && put_bits(s, partial ? 9u : 1u, 4);
  if (ok && partial) ok = put_bits(s, frames, 32);
  // Left and right stay interleaved as in pcm; -1 is written as 0xFFFF.
  for (uint32_t i = 0; ok && i < 2 * frames; ++i) ok = put_bits(s, static_cast<uint16_t>(pcm[i]), 16);
  return ok;
}

static Alac352EncodeResult escape_outcome(const Alac352EncodeResult& r, Alac352EncodeResult* result) {
  if (result != nullptr) *result = r;
  return r;
}

// The state is unnamed and unused, so an escape packet leaves the encoder history as it was.
Alac352EncodeResult write_escape_packet(const Alac352EncoderState*, Alac352EncodeResult* result, const int16_t* pcm,
                                        uint32_t frames, uint8_t* out, uint64_t capacity) {
  Alac352EncodeResult r = alac352_undecided_result();
  if (const char* problem = alac352_argument_problem(pcm, frames, out, capacity)) {
    r.message = problem;
    return escape_outcome(r, result);
  }
  std::memset(out, 0, capacity);
  Alac352BitStream s = alac352_writer(out, capacity);
  if (!put_bits(s, kAlacElementCpe, 3) || !put_bits(s, 0, 4) || !put_escape_body(s, pcm, frames)) {
    r.packet_bytes = (s.position + 7) / 8;
    r.message = "output buffer too small";
    return escape_outcome(r, result);
  }
  // A full block stands at 23 + 704 * 16 = 11287 bits; the tag makes 11290 and 6 bits of padding
  // give 11296, or 1412 bytes.
  const uint32_t padding = static_cast<uint32_t>((8 - (s.position + 3) % 8) % 8);
  if (!put_bits(s, kAlacElementEnd, 3) || !put_bits(s, 0, padding)) {
    r.packet_bytes = (s.position + 7) / 8;
    r.message = "bitwriter overflow";
    return escape_outcome(r, result);
  }
  r.encode_ok = true;
  r.packet_bytes = s.position / 8;
  r.escape_bits = static_cast<uint32_t>(r.packet_bytes * 8);
  r.rice_selftest_ok = rice_selftest_verdict();
  r.message = "WIP00008E emitted proven escape packet";
  return escape_outcome(r, result);
}
