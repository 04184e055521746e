/*
 * Turns one ALAC packet into interleaved 16-bit PCM. Initialisation checks the cookie and sizes
 * the work buffers; a decode call then walks the packet's tagged elements until the end tag. An
 * audio element fills the next free output channels, either from raw samples or through entropy
 * decoding, prediction and unmixing. The bit reader yields zeros past the end instead of failing,
 * so the steps read first and test for overrun afterwards. The work buffers belong to the decoder
 * and are reused by later elements and packets.
 */
#include "alac/codec/alac_decoder.h"

#include <new>

#include "alac/codec/alac_bits.h"
#include "alac/codec/alac_format.h"
#include "alac/codec/alac_golomb.h"
#include "alac/codec/alac_matrix.h"
#include "alac/codec/alac_predictor.h"
#include "alac/codec/alac_status.h"

namespace {

// One decode call's view: where the output goes and how many frames it holds.
struct DecodeTarget {
  int16_t* out = nullptr;
  uint32_t max_frames = 0;
  uint32_t channels = 0;
  // First output channel not yet filled; a mono element advances it by 1, a pair by 2.
  uint32_t next_channel = 0;
  uint32_t frames = 0;  // of the first audio element; later ones must agree
};

// Per-channel header of a compressed element, in bitstream order. The coefficients are a fresh
// copy for each element, so nothing in them outlives it.
struct ChannelParams {
  uint32_t mode = 0;
  uint32_t den_shift = 0;
  uint32_t pb_factor = 0;
  uint32_t order = 0;
  int16_t coefs[kAlacMaxPredictorOrder] = {};
};

void read_channel_params(AlacBitReader& r, ChannelParams& p) {
  p.mode = alac_bits_read(r, 4);
  p.den_shift = alac_bits_read(r, 4);
  p.pb_factor = alac_bits_read(r, 3);
  p.order = alac_bits_read(r, 5);
  // The 5-bit order can reach 31, so coefs needs room for at least that many entries.
  for (uint32_t k = 0; k < p.order; ++k) p.coefs[k] = static_cast<int16_t>(alac_bits_read(r, 16));
}

// Escape form: plain 16-bit samples, interleaved by channel. The caller has already bounded frames
// by the output room, and it detects a packet that ends too early.
void read_escape(AlacBitReader& r, const DecodeTarget& t, uint32_t element_channels, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t* frame = t.out + size_t{i} * t.channels + t.next_channel;
    for (uint32_t c = 0; c < element_channels; ++c) frame[c] = static_cast<int16_t>(alac_bits_read(r, 16));
  }
}

// Decodes the entropy-coded residuals of one channel, then runs the predictor over them to rebuild
// its signal. The packet scales the configured pb in quarters: with pb 40, a factor of 4 gives 40
// and a factor of 2 gives 20.
bool decode_channel(AlacDecoder& d, AlacBitReader& r, ChannelParams& p, int32_t* residuals, int32_t* signal,
                    uint32_t frames, uint32_t chan_bits) {
  const AlacGolombParams params = alac_golomb_setup(d.config.mb, (d.config.pb * p.pb_factor) / 4, d.config.kb,
                                                    frames, frames, d.config.max_run);
  if (alac_golomb_decode(params, r, residuals, frames, chan_bits) != kAlacStatusOk) return false;
  alac_unpredict(residuals, signal, frames, p.coefs, p.order, chan_bits, p.den_shift);
  return true;
}

int32_t read_compressed(AlacDecoder& d, AlacBitReader& r, const DecodeTarget& t, uint32_t element_channels,
                        uint32_t frames) {
  const uint32_t mix_bits = alac_bits_read(r, 8);
  // Signed weight: the byte 0xFF means -1.
  const auto mix_res = static_cast<int8_t>(alac_bits_read(r, 8));
  ChannelParams params[2];
  for (uint32_t c = 0; c < element_channels; ++c) {
    read_channel_params(r, params[c]);
    // Only the plain adaptive predictor is carried by this format's encoders.
    if (params[c].mode != 0) return kAlacStatusParamError;
  }
  // Refuses a mix shift of 32 or more, and headers cut off by the packet's end, before any
  // residual is decoded.
  if (mix_bits > 31 || alac_bits_overrun(r)) return kAlacStatusParamError;
  // 16 bits for a single channel, 17 for a pair, since the difference of two 16-bit samples needs
  // one bit more.
  const uint32_t chan_bits = 16 + element_channels - 1;
  int32_t* signal[2] = {d.signal_u.data(), d.signal_v.data()};
  int32_t* residual[2] = {d.residual_u.data(), d.residual_v.data()};
  // A second loop is needed because the headers of all the element's channels come before the
  // first channel's residuals.
  for (uint32_t c = 0; c < element_channels; ++c) {
    if (!decode_channel(d, r, params[c], residual[c], signal[c], frames, chan_bits)) return kAlacStatusParamError;
  }
  // Samples of one channel lie t.channels apart, so the element writes only its own slots in each
  // output frame.
  int16_t* first = t.out + t.next_channel;
  if (element_channels == 2) {
    alac_unmix16(signal[0], signal[1], first, t.channels, frames, mix_bits, mix_res);
  } else {
    for (uint32_t i = 0; i < frames; ++i) first[size_t{i} * t.channels] = static_cast<int16_t>(signal[0][i]);
  }
  return kAlacStatusOk;
}

// Reads the element header, checks it against the output and the decoder's buffers, then decodes
// in escape or compressed form. For example, flags 9 mean an explicit frame count followed by raw
// samples.
int32_t read_audio_element(AlacDecoder& d, AlacBitReader& r, DecodeTarget& t, uint32_t element_channels) {
  alac_bits_skip(r, 4);  // element instance tag
  const uint32_t unused = alac_bits_read(r, 12);
  const uint32_t flags = alac_bits_read(r, 4);
  const bool partial = (flags & 8) != 0;
  const uint32_t shifted = (flags >> 1) & 3;
  const bool escape = (flags & 1) != 0;
  const uint32_t frames = partial ? alac_bits_read(r, 32) : d.config.frame_length;
  // This test bounds the writes that follow: the work buffers hold frame_length entries and out
  // holds max_frames frames. With 2 output channels, two mono elements pass and a third fails, as
  // 2 + 1 exceeds 2.
  const bool fits = frames >= 1 && frames <= d.config.frame_length && frames <= t.max_frames &&
                    t.next_channel + element_channels <= t.channels && (t.frames == 0 || t.frames == frames);
  // A 16-bit stream never shifts bytes out of its samples.
  if (unused != 0 || !fits || (shifted != 0 && !escape) || alac_bits_overrun(r)) return kAlacStatusParamError;
  int32_t status = kAlacStatusOk;
  if (escape) {
    read_escape(r, t, element_channels, frames);
  } else {
    status = read_compressed(d, r, t, element_channels, frames);
  }
  t.frames = frames;
  t.next_channel += element_channels;
  // Overrun takes precedence, because samples read past the end were zeros and not packet data.
  return alac_bits_overrun(r) ? kAlacStatusParamError : status;
}

void skip_data_element(AlacBitReader& r) {
  alac_bits_skip(r, 4);  // element instance tag
  const bool align = alac_bits_read(r, 1) != 0;
  uint32_t count = alac_bits_read(r, 8);
  // A count of 255 announces a second byte to add: 255 then 10 gives 265 bytes.
  if (count == 255) count += alac_bits_read(r, 8);
  if (align) alac_bits_reader_align(r);
  alac_bits_skip(r, count * 8);
}

void skip_fill_element(AlacBitReader& r) {
  uint32_t count = alac_bits_read(r, 4);
  // The extension byte counts from one less: 15 then 10 gives 24 bytes, and 15 then 0 gives 14.
  if (count == 15) count += alac_bits_read(r, 8) - 1;
  alac_bits_skip(r, count * 8);
}

int32_t read_elements(AlacDecoder& d, AlacBitReader& r, DecodeTarget& t) {
  // The loop must end: each round consumes at least the 3 tag bits, and an overrun returns an
  // error.
  for (;;) {
    const uint32_t id = alac_bits_read(r, 3);
    int32_t status = kAlacStatusOk;
    if (id == kAlacElementSce || id == kAlacElementLfe) {
      status = read_audio_element(d, r, t, 1);
    } else if (id == kAlacElementCpe) {
      status = read_audio_element(d, r, t, 2);
    } else if (id == kAlacElementDse) {
      skip_data_element(r);
    } else if (id == kAlacElementFil) {
      skip_fill_element(r);
    } else if (id == kAlacElementEnd) {
      // An end tag counts as success only after at least one audio element.
      return alac_bits_overrun(r) || t.frames == 0 ? kAlacStatusParamError : kAlacStatusOk;
    } else {
      status = kAlacStatusParamError;
    }
    if (status != kAlacStatusOk || alac_bits_overrun(r)) return kAlacStatusParamError;
  }
}

}  // namespace

int32_t alac_decoder_init(AlacDecoder& decoder, const uint8_t* cookie, size_t length) {
  // Cleared first, so that a failed repeat initialisation leaves a decoder that refuses packets.
  decoder.ready = false;
  AlacSpecificConfig config;
  if (!alac_config_read(cookie, length, config).found) return kAlacStatusParamError;
  if (config.compatible_version != 0 || config.bit_depth != 16 || config.num_channels < 1 ||
      config.num_channels > 2 || config.frame_length < 1 || config.frame_length > kAlacMaxFrameLength) {
    return kAlacStatusParamError;
  }
  try {
    // Sized for the longest block the configuration allows, so decoding itself does not resize
    // them.
    for (auto* v : {&decoder.residual_u, &decoder.residual_v, &decoder.signal_u, &decoder.signal_v}) {
      v->assign(config.frame_length, 0);
    }
  } catch (const std::bad_alloc&) {
    return kAlacStatusMemFull;
  }
  decoder.config = config;
  decoder.ready = true;
  return kAlacStatusOk;
}

int32_t alac_decoder_decode(AlacDecoder& decoder, const uint8_t* packet, size_t length, int16_t* out,
                            uint32_t max_frames, uint32_t channels, uint32_t* out_frames) {
  if (out_frames != nullptr) *out_frames = 0;
  if (!decoder.ready || packet == nullptr || length == 0 || out == nullptr || out_frames == nullptr ||
      channels < 1) {
    return kAlacStatusParamError;
  }
  AlacBitReader reader;
  alac_bits_reader_init(reader, packet, length);
  DecodeTarget target{out, max_frames, channels, 0, 0};
  const int32_t status = read_elements(decoder, reader, target);
  // On failure the count stays 0, although earlier elements may already have written samples to
  // out.
  if (status == kAlacStatusOk) *out_frames = target.frames;
  return status;
}
