// The codec layer against FFmpeg's ALAC decoder and encoder, and its decoder
// against hostile packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "alac352_judge.h"
#include "support/alac_layer_formats.h"
#include "alac/codec/alac_decoder.h"
#include "alac/codec/alac_encoder.h"
#include "alac/codec/alac_golomb.h"
#include "alac/codec/alac_predictor.h"
#include "alac/codec/alac_status.h"

namespace {

// The packets can be decoded only together with the cookie of the encoder that made them, so the
// two travel as a pair.
struct Encoded {
  std::vector<uint8_t> cookie;
  std::vector<std::vector<uint8_t>> packets;
};

// Encodes whole blocks of frame_length and a final partial block.
Encoded layer_encode(const std::vector<int16_t>& pcm, uint32_t frame_length) {
  AlacEncoder enc;
  // Frame size and mode are set before init, which judges them, and the cookie is fetched after
  // it.
  alac_encoder_set_frame_size(enc, frame_length);
  alac_encoder_set_fast_mode(enc, false);
  EXPECT_EQ(alac_encoder_init(enc, alac_formats::alac_stereo(frame_length)), kAlacStatusOk);
  Encoded e;
  uint32_t size = alac_encoder_cookie_size(enc, 2);
  e.cookie.resize(size);
  EXPECT_EQ(alac_encoder_cookie(enc, e.cookie.data(), &size), kAlacStatusOk);
  std::vector<uint8_t> out(65536);
  const size_t frames = pcm.size() / 2;
  for (size_t at = 0; at < frames; at += frame_length) {
    // The last block takes what is left. For 3620 frames a length of 352 leaves 100, a length of
    // 4096 gives a single block of 3620, and a length of 7 gives 517 whole blocks and one of a
    // single frame.
    const size_t n = std::min<size_t>(frame_length, frames - at);
    // Carries the PCM byte count into the call and the packet length out of it, so it is set anew
    // for each block.
    int32_t bytes = static_cast<int32_t>(n * 4);
    const int32_t rc = alac_encoder_encode(enc, alac_formats::pcm16_stereo(), alac_formats::alac_stereo(frame_length),
                                           reinterpret_cast<const uint8_t*>(pcm.data() + 2 * at), out.data(),
                                           out.size(), &bytes);
    EXPECT_EQ(rc, kAlacStatusOk);
    // Callers size their buffers by this bound, so no packet may exceed it, including one from
    // noise that does not compress.
    EXPECT_LE(static_cast<uint32_t>(bytes), alac_encoder_max_packet_bytes(enc));
    e.packets.emplace_back(out.begin(), out.begin() + bytes);
  }
  return e;
}

std::vector<int16_t> layer_decode(const std::vector<uint8_t>& cookie, const std::vector<std::vector<uint8_t>>& packets,
                                  uint32_t max_frames) {
  // One decoder takes the whole packet list in order, as a stream would be played.
  AlacDecoder dec;
  EXPECT_EQ(alac_decoder_init(dec, cookie.data(), cookie.size()), kAlacStatusOk);
  std::vector<int16_t> pcm;
  std::vector<int16_t> block(2 * size_t{max_frames});
  for (const auto& p : packets) {
    uint32_t frames = 0;
    EXPECT_EQ(alac_decoder_decode(dec, p.data(), p.size(), block.data(), max_frames, 2, &frames), kAlacStatusOk);
    // Appends only the frames the packet held; a short last packet would otherwise add old samples
    // from the block before it.
    pcm.insert(pcm.end(), block.begin(), block.begin() + 2 * frames);
  }
  return pcm;
}

class LayerEncoderCorpus : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LayerEncoderCorpus, FfmpegAndOwnDecoderGiveBackThePcm) {
  const uint32_t frame_length = GetParam();
  // Synthetic signals of 10 blocks of 352 plus a partial one of 100 frames.
  for (const auto& signal : alac352_test::full_corpus(352 * 10 + 100)) {
    SCOPED_TRACE(signal.name);
    const Encoded e = layer_encode(signal.pcm, frame_length);
    // FFmpeg is given the cookie inside its atom, while our own decoder below gets the raw 24
    // bytes.
    const auto judged = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(e.cookie), e.packets);
    ASSERT_TRUE(judged.ok) << judged.error;
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole sample vectors.
    EXPECT_TRUE(judged.pcm == signal.pcm);
    EXPECT_TRUE(layer_decode(e.cookie, e.packets, frame_length) == signal.pcm);
  }
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, LayerEncoderCorpus, ::testing::Values(352u, 4096u, 7u));

TEST(LayerEncoder, CookieOf352FramesIsTheStreamCookie) {
  const Encoded e = layer_encode(std::vector<int16_t>(704, 0), 352);
  // Read in order: 0x160 = 352 frames, version 0, 16 bits, 40, 10, 14, 2 channels, 0xFF = 255,
  // 0x584 = 1412 bytes, 0x158880 = 1411200 bits per second, 0xAC44 = 44100 Hz. These are the
  // numbers of the fmtp line too.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                         0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};
  EXPECT_EQ(e.cookie, expected);
}

TEST(LayerEncoder, RejectsWhatItCannotCarry) {
  struct Case {
    const char* name;
    uint32_t frame_length;
    bool fast;
    uint32_t channels;
    uint32_t flags;
    int32_t status;
  };
  // Each refused row departs from the first one in a single setting, so its status can be put down
  // to that setting.
  const Case cases[] = {
      {"stereo_352", 352, false, 2, 1, kAlacStatusOk},
      {"fast_mode", 352, true, 2, 1, kAlacStatusParamError},
      {"mono", 352, false, 1, 1, kAlacStatusParamError},
      {"24_bit_source", 352, false, 2, 3, kAlacStatusParamError},
      {"no_frames", 0, false, 2, 1, kAlacStatusParamError},
      {"too_many_frames", kAlacMaxFrameLength + 1, false, 2, 1, kAlacStatusParamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlacEncoder enc;
    alac_encoder_set_frame_size(enc, c.frame_length);
    alac_encoder_set_fast_mode(enc, c.fast);
    AlacFormatDescription out = alac_formats::alac_stereo(c.frame_length);
    out.channels_per_frame = c.channels;
    out.format_flags = c.flags;
    EXPECT_EQ(alac_encoder_init(enc, out), c.status);
  }
}

TEST(LayerEncoder, RefusesBlocksItCannotTakeAndBuffersTooSmall) {
  AlacEncoder enc;
  alac_encoder_set_frame_size(enc, 352);
  ASSERT_EQ(alac_encoder_init(enc, alac_formats::alac_stereo(352)), kAlacStatusOk);
  // One frame more than the encoder takes, so that the oversized request below still points at
  // real samples.
  std::vector<int16_t> pcm(2 * 353, 1000);
  std::vector<uint8_t> out(2000);
  const auto* bytes_in = reinterpret_cast<const uint8_t*>(pcm.data());
  const AlacFormatDescription pcm_format = alac_formats::pcm16_stereo();
  const AlacFormatDescription alac_format = alac_formats::alac_stereo(352);
  // No input, a count that is not a whole 4-byte frame, and one frame above the frame length of
  // 352.
  for (int32_t pcm_bytes : {0, 3, 353 * 4}) {
    int32_t io = pcm_bytes;
    EXPECT_EQ(alac_encoder_encode(enc, pcm_format, alac_format, bytes_in, out.data(), out.size(), &io),
              kAlacStatusParamError);
    // On failure the count is set to 0, so a caller cannot mistake the PCM size it passed in for a
    // packet length.
    EXPECT_EQ(io, 0);
  }
  std::mt19937 rng(1);
  // Noise replaces the constant block because it cannot be squeezed into the 100 bytes offered
  // below; a constant block might fit and hide the check.
  for (auto& s : pcm) s = static_cast<int16_t>(rng());
  int32_t io = 352 * 4;
  EXPECT_EQ(alac_encoder_encode(enc, pcm_format, alac_format, bytes_in, out.data(), 100, &io),
            kAlacStatusParamError);
  EXPECT_EQ(io, 0);
}

class FfmpegEncoderOutput : public ::testing::TestWithParam<int> {};

TEST_P(FfmpegEncoderOutput, OwnDecoderGivesBackThePcm) {
  // On these FFmpeg's encoder writes the code that decoders read differently
  // (+32768 right after a zero run); our decoder reads it by the reference
  // rule, so the PCM cannot come back.
  const std::set<std::string> split_code_written = {"steps_after_silence", "full_scale_bursts"};
  for (const auto& signal : alac352_test::full_corpus(352 * 30 + 100)) {
    if (split_code_written.count(signal.name) != 0) continue;
    SCOPED_TRACE(signal.name);
    const auto encoded = ffmpeg_alac::encode(signal.pcm, GetParam());
    ASSERT_TRUE(encoded.ok) << encoded.error;
    const size_t frames = signal.pcm.size() / 2;
    const size_t packet_frames = GetParam() > 0 ? static_cast<size_t>(GetParam()) : 4096;
    // Rounds up to count the partial packet. 10660 frames make 3 packets of 4096 or 31 packets of
    // 352.
    EXPECT_EQ(encoded.packets.size(), (frames + packet_frames - 1) / packet_frames) << "packets of the size asked for";
    const auto pcm = layer_decode(encoded.extradata, encoded.packets, static_cast<uint32_t>(encoded.frame_size));
    EXPECT_TRUE(pcm == signal.pcm);
  }
}

// 0: the encoder's own packet size (4096); 352: the stream's packet size,
// one encoder per packet.
INSTANTIATE_TEST_SUITE_P(FrameSizes, FfmpegEncoderOutput, ::testing::Values(0, 352));

TEST(LayerPrimitives, PredictionInvertsAtEveryOrder) {
  std::mt19937 rng(9);
  std::vector<int32_t> signal(352);
  double phase = 0;
  // A sine with 0 to 63 of noise on top, so that the prediction leaves residuals and the
  // coefficients keep adapting.
  for (auto& s : signal) s = static_cast<int32_t>(30000 * std::sin(phase += 0.05)) + static_cast<int32_t>(rng() % 64);
  // In ALAC, order 0 copies the block and 31 stands for plain first differences without
  // coefficients; 30 is the longest real filter.
  for (uint32_t order : {0u, 1u, 4u, 8u, 16u, 30u, 31u}) {
    SCOPED_TRACE(order);
    int16_t enc_coefs[32];
    int16_t dec_coefs[32];
    alac_predictor_init_coefs(enc_coefs, 9, 32);
    // Copied before alac_predict runs, since it adapts its coefficients in place and the inverse
    // has to start from the same ones.
    std::memcpy(dec_coefs, enc_coefs, sizeof enc_coefs);
    std::vector<int32_t> residuals(352), back(352);
    alac_predict(signal.data(), residuals.data(), 352, enc_coefs, order, 17, 9);
    alac_unpredict(residuals.data(), back.data(), 352, dec_coefs, order, 17, 9);
    EXPECT_EQ(back, signal);
    // Both sides must also end with equal coefficients; if they drifted apart, a following block
    // that went on from them would decode wrongly.
    EXPECT_EQ(std::memcmp(enc_coefs, dec_coefs, sizeof enc_coefs), 0);
  }
}

TEST(LayerPrimitives, GolombRoundTripsRunsAndEscapes) {
  struct Case {
    const char* name;
    std::vector<int32_t> values;
  };
  // 69998 zeros lie between the two values, more than a 16-bit run count can hold, so the run has
  // to be coded in pieces. The -3 at the end shows that the decoder finds its place again
  // afterwards.
  std::vector<int32_t> long_run(70000, 0);
  long_run[0] = 5;
  long_run.back() = -3;
  const Case cases[] = {
      {"all_zero", std::vector<int32_t>(352, 0)},
      {"extremes_17_bit", {65535, -65536, 0, 0, 1, -1, 65535, 0}},
      {"run_over_65535", long_run},
      {"ramp", [] {
         std::vector<int32_t> v(352);
         // Rises from -6000 to 6987 and steps from -6 to 31 without touching 0, so large values of
         // both signs are coded and no zero run occurs.
         for (int i = 0; i < 352; ++i) v[i] = i * 37 - 6000;
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<uint32_t>(c.values.size());
    std::vector<uint8_t> buf(count * 8 + 16);
    AlacBitWriter w;
    alac_bits_writer_init(w, buf.data(), buf.size());
    // 10, 40, 14 and 255 are the values the stream cookie carries.
    const AlacGolombParams p = alac_golomb_setup(10, 40, 14, count, count, 255);
    uint32_t bits = 0;
    ASSERT_EQ(alac_golomb_encode(p, c.values.data(), w, count, 17, &bits), kAlacStatusOk);
    EXPECT_EQ(bits, alac_bits_position(w));
    // Padding to a whole byte comes before the length is taken, or the division by 8 would drop
    // the last bits. It comes after the bits check, because padding moves the position.
    alac_bits_align(w);
    AlacBitReader r;
    // The reader gets only the bytes written, not the larger buffer, so the overrun check can
    // catch a decoder that reads too far.
    alac_bits_reader_init(r, buf.data(), alac_bits_position(w) / 8);
    std::vector<int32_t> back(count);
    ASSERT_EQ(alac_golomb_decode(p, r, back.data(), count, 17), kAlacStatusOk);
    EXPECT_FALSE(alac_bits_overrun(r));
    EXPECT_EQ(back, c.values);
  }
}

// +32768 right after a zero run, even an empty one, codes as n = 0xFFFF: the
// reference rule and FFmpeg's decoder then adapt the mean differently. The
// coder still writes the bits but reports the coding as not to be sent.
TEST(LayerPrimitives, GolombReportsTheCodeDecodersSplitOn) {
  struct Case {
    const char* name;
    std::vector<int32_t> values;
    int32_t status;
  };
  // A positive value folds to twice itself, and 1 is taken off right after a zero run: +32768
  // gives 65536 - 1 = 0xFFFF. Likewise -32768 gives 65534 and +32767 gives 65533. As first value,
  // or after 3000 has raised the mean, +32768 follows no run and keeps 65536.
  const Case cases[] = {
      {"plus_32768_after_zero_run", {1, 0, 0, 32768, 7}, kAlacStatusSplitCode},
      {"plus_32768_after_empty_run", {1, 32768}, kAlacStatusSplitCode},
      {"plus_32768_first", {32768, 1}, kAlacStatusOk},
      {"plus_32768_after_high_mean", {3000, 32768}, kAlacStatusOk},
      {"minus_32768_after_zero_run", {1, 0, -32768}, kAlacStatusOk},
      {"plus_32767_after_zero_run", {1, 0, 32767}, kAlacStatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<uint32_t>(c.values.size());
    std::vector<uint8_t> buf(64);
    AlacBitWriter w;
    alac_bits_writer_init(w, buf.data(), buf.size());
    const AlacGolombParams p = alac_golomb_setup(10, 40, 14, count, count, 255);
    uint32_t bits = 0;
    EXPECT_EQ(alac_golomb_encode(p, c.values.data(), w, count, 17, &bits), c.status);
    EXPECT_GT(bits, 0u);
  }
}

// A valid compressed packet of a sine block, the base of the hostile cases.
std::vector<uint8_t> valid_packet(std::vector<uint8_t>& cookie) {
  auto signals = alac_corpus::synthetic_signals(352);
  const Encoded e = layer_encode(signals[3].pcm, 352);
  cookie = e.cookie;
  return e.packets[0];
}

TEST(LayerDecoder, RefusesMalformedPacketsThenDecodesAGoodOne) {
  std::vector<uint8_t> cookie;
  const std::vector<uint8_t> good = valid_packet(cookie);
  // An escape packet has 1412 bytes, so a smaller one shows that the base packet is really
  // compressed.
  ASSERT_LT(good.size(), 1412u);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t max_frames;
    uint32_t channels;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> bad_element = good;
  // Keeps the low five bits and replaces the three-bit element type at the top.
  bad_element[0] = static_cast<uint8_t>((bad_element[0] & 0x1F) | (kAlacElementPce << 5));
  std::vector<uint8_t> unused_bits = good;
  // The 12 reserved bits are bits 7 to 18 of the packet. Mask 0x10 of byte 1 is bit 11, well
  // inside them.
  unused_bits[1] |= 0x10;
  // Escape flag with a partial count above the frame length.
  std::vector<uint8_t> long_partial = {0x20, 0x00, 0x09, 0x00, 0x00, 0x10, 0x00, 0xE0};
  std::vector<uint8_t> no_end(1412, 0);
  no_end[0] = 0x20;
  // With 0x20 in front this is the header of a full escape packet. The zeros make 352 silent
  // frames, and the end tag then reads 000 instead of 111.
  no_end[2] = 0x02;
  const Case cases[] = {
      {"truncated", truncated, 352, 2},
      {"unsupported_element", bad_element, 352, 2},
      {"unused_header_bits", unused_bits, 352, 2},
      {"partial_count_too_big", long_partial, 4096, 2},
      {"escape_without_end", no_end, 352, 2},
      {"room_for_fewer_frames", good, 351, 2},
      {"room_for_one_channel", good, 352, 1},
      {"empty", {}, 352, 2},
  };
  // One decoder is kept through all the refusals, so the good packet at the end proves that they
  // did not spoil its state.
  AlacDecoder dec;
  ASSERT_EQ(alac_decoder_init(dec, cookie.data(), cookie.size()), kAlacStatusOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard zone past the room the call was given must stay untouched.
    std::vector<int16_t> out(2 * 352 + 64, 0x5A5A);
    // Starts at a value that is not 0, so the check for 0 proves that the call wrote it.
    uint32_t frames = 99;
    const uint8_t* data = c.packet.empty() ? nullptr : c.packet.data();
    EXPECT_EQ(alac_decoder_decode(dec, data, c.packet.size(), out.data(), c.max_frames, c.channels, &frames),
              kAlacStatusParamError);
    EXPECT_EQ(frames, 0u);
    // For 352 frames of two channels the room is 704 samples and the last 64 are checked; for one
    // channel the check starts at sample 352. A room of 8192 exceeds the buffer and leaves no
    // guard zone to look at.
    const size_t room = size_t{c.max_frames} * c.channels;
    if (room < out.size()) {
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(std::min(room, out.size())), out.end(),
                              [](int16_t s) { return s == 0x5A5A; }));
    }
  }
  std::vector<int16_t> out(2 * 352);
  uint32_t frames = 0;
  EXPECT_EQ(alac_decoder_decode(dec, good.data(), good.size(), out.data(), 352, 2, &frames), kAlacStatusOk);
  EXPECT_EQ(frames, 352u);
}

TEST(LayerDecoder, CookieFormsAndRefusals) {
  std::vector<uint8_t> cookie;
  (void)valid_packet(cookie);
  // A whole atom of 12 bytes: its size, its type and the format name. In the combined form it
  // stands before the alac atom, and the decoder has to step over it.
  std::vector<uint8_t> frma = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
  const std::vector<uint8_t> alac_atom = ffmpeg_alac::atom_wrapped_cookie(cookie);
  std::vector<uint8_t> both = frma;
  both.insert(both.end(), alac_atom.begin(), alac_atom.end());
  std::vector<uint8_t> bits24 = cookie;
  // Byte 5 of the raw cookie is the bit depth and byte 4, changed further down, the compatible
  // version.
  bits24[5] = 24;
  std::vector<uint8_t> version1 = cookie;
  version1[4] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> cookie;
    int32_t status;
  };
  const Case cases[] = {
      {"raw", cookie, kAlacStatusOk},
      {"alac_atom", alac_atom, kAlacStatusOk},
      {"frma_and_alac_atoms", both, kAlacStatusOk},
      {"short", std::vector<uint8_t>(cookie.begin(), cookie.begin() + 23), kAlacStatusParamError},
      {"24_bit", bits24, kAlacStatusParamError},
      {"newer_version", version1, kAlacStatusParamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlacDecoder dec;
    EXPECT_EQ(alac_decoder_init(dec, c.cookie.data(), c.cookie.size()), c.status);
  }
}

}  // namespace
