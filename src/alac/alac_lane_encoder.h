#pragma once
// The per-stream ALAC encoder of one lane. Creation sets up exactly the back
// ends the lane needs and checks them before the first packet; a lane that
// cannot make correct packets is created unavailable with a reason and never
// encodes. Encoding buffers PCM until whole 352-frame blocks are there, makes
// one packet per block by the lane's rule, gates it, and returns only packets
// that passed. Creation and destruction run on the thread that owns the
// stream; encoding on one audio worker thread at a time. Nothing throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alac/alac352_encoder_state.h"
#include "alac/alac_reference_codec.h"
#include "alac/apple_oracle_runtime.h"
#include "alac/lane_mode.h"
#include "rtp/rtp_queued_packet.h"

struct AlacLaneEncoder {
  uint32_t sample_rate = 44100;
  uint8_t channels = 2;
  uint32_t frames_per_packet = 352;
  bool available = false;
  bool own_alac352 = false;
  AlacLaneMode mode = AlacLaneMode::AutoNativeAppleOnly;
  bool own_ready = false;
  std::string backend;
  std::string last_error;
  std::vector<int16_t> pcm_fifo;  // scaled samples waiting for a whole block, from pcm_fifo_head
  size_t pcm_fifo_head = 0;
  Alac352EncoderState own_state;
  std::vector<uint8_t> own_packet_buffer;
  uint64_t own_packet_index = 0;
  std::unique_ptr<AppleOracleRuntime> oracle;
  AlacReferenceCodec codec{};
  std::unique_ptr<AlacEncoder> reference_encoder;
  AlacFormatDescription input_format;
  AlacFormatDescription output_format;
  std::vector<uint8_t> magic_cookie;
  std::vector<uint8_t> native_output_buffer;
  uint64_t native_packet_index = 0;
  // Lane 4 blocks sent in the mirror's escape form: verified, standard, and
  // better than dropping the audio.
  uint64_t mirror_escape_sends = 0;
  // Blocks dropped because they failed their gate or their encode.
  uint64_t dropped_blocks = 0;
};

// Never null; failures leave available false with last_error and backend set.
// 0 rate, channels or frames mean 44100, 2, 352. codec is the reference
// encoder's operations (tests put a failing or divergent one in).
[[nodiscard]] std::unique_ptr<AlacLaneEncoder> create_alac_lane_encoder(
    uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet, bool force_own, int64_t lane,
    const AlacReferenceCodec& codec = platform_alac_reference_codec());
// The most bytes one packet of the lane can take: a block in the escape form
// (every lane's packets are 352-frame stereo blocks, and no form of a block is
// larger), or the bound the reference encoder states in its cookie
// (maxFrameBytes) where that is larger.
[[nodiscard]] uint64_t alac_lane_max_packet_bytes(const AlacLaneEncoder& encoder);
// Stops and joins the oracle first, then releases everything; null is fine.
void destroy_alac_lane_encoder(std::unique_ptr<AlacLaneEncoder>& encoder);

// Largest absolute sample (32768 for -32768); 0 for none.
[[nodiscard]] int32_t block_peak(const int16_t* samples, size_t count);
// Root of the mean square; 0 for none.
[[nodiscard]] double block_rms(const int16_t* samples, size_t count);
