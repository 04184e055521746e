#pragma once
// The escape packet: one channel-pair element carrying the PCM uncompressed,
// the form every receiver decodes. Allocation-free, any thread.
#include <cstdint>

#include "alac/alac352_bitstream.h"
#include "alac/alac352_encode_result.h"
#include "alac/alac352_encoder_state.h"

// Writes frames (1..352) of interleaved PCM16; a count below 352 is marked
// partial and carries the count. The whole buffer is zeroed first; a too-small
// buffer fails with packet_bytes = the bytes reached. state is not touched;
// result (optional) receives a copy of the returned record.
Alac352EncodeResult write_escape_packet(const Alac352EncoderState* state, Alac352EncodeResult* result,
                                        const int16_t* pcm, uint32_t frames, uint8_t* out, uint64_t capacity);

// The escape body from the 12 unused bits through the last sample (no element
// id, no end id), shared by every own writer of the escape form.
[[nodiscard]] bool put_escape_body(Alac352BitStream& s, const int16_t* pcm, uint32_t frames);
