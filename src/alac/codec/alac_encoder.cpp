/*
 * Wraps the stereo coder as an encoder object with a checked setup, a cookie and one packet per
 * call. Frame size and mode must be set before initialisation, which validates them, sizes the
 * buffers and starts a fresh history. Encoding copies the PCM into the staging buffer, lets the
 * stereo coder write through a bounded bit writer and reports the packet length. The history
 * carries over between calls, so blocks must be encoded in stream order.
 */
#include "alac/codec/alac_encoder.h"

#include <cstring>
#include <new>

#include "alac/codec/alac_config.h"
#include "alac/codec/alac_format.h"
#include "alac/codec/alac_status.h"

// Call this before alac_encoder_init: the buffers are sized there, while the encode call checks
// block lengths against this field. A later change needs a new initialisation.
void alac_encoder_set_frame_size(AlacEncoder& encoder, uint32_t frames) { encoder.frame_length = frames; }

void alac_encoder_set_fast_mode(AlacEncoder& encoder, bool fast) { encoder.fast_mode = fast; }

int32_t alac_encoder_init(AlacEncoder& encoder, const AlacFormatDescription& output) {
  encoder.ready = false;
  // The upper rate bound keeps the conversion to uint32_t below defined, and a NaN rate fails the
  // comparisons. A fraction is cut off: 44100.5 becomes 44100.
  const bool shape_ok = output.format_id == kAlacFormatAlac && output.format_flags == kAlacFlags16BitSource &&
                        output.channels_per_frame == 2 && output.sample_rate >= 1 &&
                        output.sample_rate <= 4294967295.0;
  if (!shape_ok || encoder.fast_mode || encoder.frame_length < 1 || encoder.frame_length > kAlacMaxFrameLength) {
    return kAlacStatusParamError;
  }
  try {
    for (auto* v : {&encoder.mix_u, &encoder.mix_v, &encoder.residual_u, &encoder.residual_v}) {
      v->assign(encoder.frame_length, 0);
    }
    encoder.staging.assign(2 * size_t{encoder.frame_length}, 0);
  } catch (const std::bad_alloc&) {
    return kAlacStatusMemFull;
  }
  encoder.channels = output.channels_per_frame;
  encoder.sample_rate = static_cast<uint32_t>(output.sample_rate);
  // Each initialisation starts a new stream that owes nothing to blocks encoded before.
  encoder.history = AlacStereoHistory{};
  encoder.ready = true;
  return kAlacStatusOk;
}

uint32_t alac_encoder_cookie_size(const AlacEncoder&, uint32_t channels) {
  return channels >= 1 && channels <= 2 ? static_cast<uint32_t>(kAlacConfigBytes) : 0;
}

// For 352 frames this is 1408 + 4 = 1412 bytes; the cookie carries the same figure as
// max_frame_bytes.
uint32_t alac_encoder_max_packet_bytes(const AlacEncoder& encoder) {
  // 26 header and end bits round up to 4 bytes beside 4 bytes per frame.
  return 4 * encoder.frame_length + 4;
}

int32_t alac_encoder_cookie(const AlacEncoder& encoder, uint8_t* out, uint32_t* size) {
  if (size == nullptr) return kAlacStatusParamError;
  if (out == nullptr || *size < kAlacConfigBytes || !encoder.ready) {
    *size = 0;
    return kAlacStatusParamError;
  }
  // compatible_version keeps its default 0, the one value alac_decoder_init accepts.
  AlacSpecificConfig config;
  config.frame_length = encoder.frame_length;
  config.bit_depth = 16;
  config.pb = kAlacDefaultPb;
  config.mb = kAlacDefaultMb;
  config.kb = kAlacDefaultKb;
  config.num_channels = static_cast<uint8_t>(encoder.channels);
  config.max_run = kAlacDefaultMaxRun;
  config.max_frame_bytes = alac_encoder_max_packet_bytes(encoder);
  // The rate of the uncompressed PCM, not a measured average: 44100 Hz in stereo gives 1411200.
  config.avg_bit_rate = encoder.sample_rate * encoder.channels * 16;
  config.sample_rate = encoder.sample_rate;
  alac_config_write(config, out);
  *size = kAlacConfigBytes;
  return kAlacStatusOk;
}

int32_t alac_encoder_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                            const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                            size_t out_capacity, int32_t* io_bytes) {
  if (io_bytes == nullptr) return kAlacStatusParamError;
  // Saved before the reset, so that every later failure reports 0 bytes.
  const int32_t pcm_bytes = *io_bytes;
  *io_bytes = 0;
  const bool formats_ok = input.format_id == kAlacFormatLinearPcm && input.bits_per_channel == 16 &&
                          input.channels_per_frame == encoder.channels && output.format_id == kAlacFormatAlac;
  const uint32_t frame_bytes = 2 * encoder.channels;
  // The order matters: channels is 0 before the first initialisation, and testing ready first
  // keeps the modulo from dividing by zero. Rejecting counts of 0 or less first makes the unsigned
  // casts exact.
  if (!encoder.ready || !formats_ok || pcm == nullptr || out == nullptr || pcm_bytes <= 0 ||
      pcm_bytes % frame_bytes != 0 || static_cast<uint32_t>(pcm_bytes) / frame_bytes > encoder.frame_length) {
    return kAlacStatusParamError;
  }
  // A block may be shorter than frame_length: 400 bytes of stereo are 100 frames.
  const uint32_t frames = static_cast<uint32_t>(pcm_bytes) / frame_bytes;
  // The caller's bytes need not be aligned for 16-bit access.
  std::memcpy(encoder.staging.data(), pcm, static_cast<size_t>(pcm_bytes));
  // Borrowed pointers into the encoder's vectors, used for this call only.
  const AlacStereoWork work{encoder.mix_u.data(), encoder.mix_v.data(), encoder.residual_u.data(),
                            encoder.residual_v.data()};
  AlacBitWriter writer;
  alac_bits_writer_init(writer, out, out_capacity);
  AlacStereoDecision decision;
  alac_encode_stereo16(encoder.history, encoder.staging.data(), frames, encoder.frame_length, work, writer,
                       decision);
  // The writer drops bytes beyond out_capacity instead of storing them, so a buffer that is too
  // small shows up only here.
  if (writer.overflow) return kAlacStatusParamError;
  *io_bytes = static_cast<int32_t>(alac_bits_position(writer) / 8);
  return kAlacStatusOk;
}
