#pragma once
// The two checks a reference-encoder packet passes before it may leave: once
// per encoder, its own magic cookie matches the ALAC352 stream exactly; per
// packet, the reference decoder given that cookie returns the block's PCM byte
// for byte. Also a cookie from a temporary reference encoder. Re-entrant: each
// call builds its own encoder or decoder; nothing logs or throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alac/alac_reference_codec.h"
#include "alac/alac_reference_decode.h"

// A 24-byte cookie whose fields equal the stream's (0 frames, rate or channels
// mean 352, 44100, 2); maxFrameBytes and avgBitRate are not judged. text
// (optional) receives the verdict line.
bool check_exact_cookie_contract(const std::vector<uint8_t>& cookie, uint32_t frames_per_packet, uint32_t sample_rate,
                                 uint32_t channels, std::string* text);

// True when the packet may be sent; report optional.
bool passes_reference_decode_gate(const std::vector<uint8_t>& cookie, const uint8_t* packet, size_t packet_length,
                                  const int16_t* pcm, uint32_t frames, const char* origin, uint64_t packet_index,
                                  AlacReferenceDecodeReport* report);

// The cookie of a freshly set-up reference encoder when it passes the exact
// contract, else empty; 0 arguments mean 352, 44100, 2. reason optional.
[[nodiscard]] std::vector<uint8_t> make_native_alac_cookie(uint32_t frames_per_packet, uint32_t sample_rate,
                                                           uint32_t channels, std::string* reason,
                                                           const AlacReferenceCodec& codec =
                                                               platform_alac_reference_codec());
