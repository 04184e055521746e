// The own ALAC352 compressed encoder: FFmpeg's decoder, the own verifier and
// the reference decode all get the PCM back, and the packets are byte for
// byte those of the layer's encoder with the same history.
#include <gtest/gtest.h>

#include <random>

#include "alac/alac352_encoder.h"
#include "alac/alac352_golomb.h"
#include "alac352_judge.h"
#include "alac/alac352_verify.h"
#include "support/alac_layer_formats.h"
#include "alac/alac_reference_decode.h"
#include "alac/codec/alac_encoder.h"

namespace {

using alac352_test::ffmpeg_judge;

// The layer's encoder set up as the lanes set it up.
struct LayerEncoder {
  AlacEncoder enc;
  // The default initialisers fill in and out before the constructor body runs, so
  // alac_encoder_init already sees the finished output format.
  AlacFormatDescription in = alac_formats::pcm16_stereo();
  AlacFormatDescription out = alac_formats::alac_stereo(352);
  LayerEncoder() {
    alac_encoder_set_frame_size(enc, 352);
    alac_encoder_set_fast_mode(enc, false);
    // EXPECT only records a failed init and the test goes on; the ASSERT macros return from the
    // function and cannot be used in a constructor.
    EXPECT_EQ(alac_encoder_init(enc, out), 0);
  }
  // The byte count passes both ways: it goes in as the PCM size, two 16-bit channels or 4 bytes a
  // frame (1408 for 352 frames), and comes back as the packet size, to which the buffer is then
  // cut. Calls must follow the order of the blocks, because enc keeps its history between them.
  std::vector<uint8_t> encode(const int16_t* pcm, uint32_t frames) {
    // Far more room than the 1412 bytes of a whole escape packet. The exact fit is tried in
    // AttemptLargerThanTheEscapeFormFallsBack, which therefore calls the layer directly.
    std::vector<uint8_t> packet(65536);
    int32_t bytes = static_cast<int32_t>(frames * 4);
    EXPECT_EQ(alac_encoder_encode(enc, in, out, reinterpret_cast<const uint8_t*>(pcm), packet.data(), packet.size(),
                                  &bytes),
              0);
    packet.resize(static_cast<size_t>(bytes));
    return packet;
  }
};

// Sums over the whole corpus. Without the two counts, a corpus that produced just one packet form
// would pass and leave the other one untested.
struct Tally {
  int compressed = 0;
  int escape = 0;
  size_t bytes = 0;
};

TEST(Alac352Encoder, CorpusRoundTripsThroughFfmpegAndMatchesTheLayerEncoder) {
  const std::vector<uint8_t> cookie = alac352_test::alac352_cookie_bytes();
  Tally total;
  // For the synthetic signals this gives 14280 frames: 40 whole blocks and a tail of 200, so a
  // partial packet is covered after a long history.
  for (const auto& signal : alac352_test::full_corpus(352 * 40 + 200)) {
    SCOPED_TRACE(signal.name);
    // Both encoders start anew with each signal and then live through all its blocks. Byte
    // equality depends on this: a block given to one of them but not to the other would let their
    // histories drift apart.
    Alac352EncoderState state;
    LayerEncoder layer;
    std::vector<std::vector<uint8_t>> packets;
    // The samples are interleaved stereo, so there are half as many frames as samples, and the
    // block at frame at starts at sample 2 * at.
    const size_t frames = signal.pcm.size() / 2;
    for (size_t at = 0; at < frames; at += 352) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(352, frames - at));
      const int16_t* block = signal.pcm.data() + 2 * at;
      std::vector<uint8_t> packet(1412);
      const Alac352EncodeResult r = encode_ag0_packet(state, block, n, packet.data(), packet.size());
      // A refusal ends the test here, since the resize and the comparisons below rely on
      // packet_bytes.
      ASSERT_TRUE(r.encode_ok) << r.message;
      ASSERT_TRUE(r.ag0_apple_parity_mirror_used);
      // Vector equality includes the length, so the 1412-byte buffer is cut to the packet before
      // it is compared.
      packet.resize(r.packet_bytes);
      EXPECT_EQ(packet, layer.encode(block, n)) << "block at frame " << at;
      const Alac352VerifyResult v = verify_ag0_packet(&state, packet.data(), packet.size(), block, n);
      EXPECT_TRUE(v.ok) << v.message;
      // The reference decode is asked about whole blocks only; a short tail is judged by the
      // verifier and by FFmpeg.
      if (n == 352) {
        EXPECT_TRUE(reference_decode_matches(cookie.data(), cookie.size(), packet.data(), packet.size(), block, n));
      }
      (r.used_escape ? total.escape : total.compressed) += 1;
      // The size has to be read before the next line moves the packet away.
      total.bytes += packet.size();
      packets.push_back(std::move(packet));
    }
    // FFmpeg gets the signal's packets as one stream, so this also checks that they decode in
    // sequence and that the short tail ends at the right frame.
    const auto judged = ffmpeg_judge(packets);
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_TRUE(judged.pcm == signal.pcm);
  }
  // Both packet forms were exercised.
  EXPECT_GT(total.compressed, 0);
  EXPECT_GT(total.escape, 0);
}

// One block on a fresh state for each case, so the choice of form depends on the signal alone and
// not on history.
TEST(Alac352Encoder, FormFollowsTheSignal) {
  struct Case {
    const char* signal;
    bool escape;
    // An upper limit, not the expected size; the exact size is checked for the escape form, where
    // it is fixed.
    uint64_t max_bytes;
  };
  const Case cases[] = {
      {"silence", false, 40},
      {"white_noise_full", true, 1412},
      {"sine_440", false, 1000},
  };
  const auto signals = alac_corpus::synthetic_signals(352);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The iterator is dereferenced at once, so a name in cases must exist in the synthetic corpus.
    // The reference stays valid because signals outlives the loop.
    const auto& pcm = std::find_if(signals.begin(), signals.end(), [&](const auto& s) { return s.name == c.signal; })->pcm;
    Alac352EncoderState state;
    uint8_t out[1412];
    const Alac352EncodeResult r = encode_ag0_packet(state, pcm.data(), 352, out, sizeof out);
    ASSERT_TRUE(r.encode_ok);
    EXPECT_EQ(r.used_escape, c.escape);
    EXPECT_EQ(r.ag0_apple_parity_mirror_escape, c.escape);
    // The two form flags exclude each other: an accepted packet sets one of them and leaves the
    // other clear.
    EXPECT_EQ(r.used_ag0_compressed, !c.escape);
    EXPECT_LE(r.packet_bytes, c.max_bytes);
    EXPECT_STREQ(r.packet_mode, c.escape ? "ag0_apple_parity_mirror_escape" : "ag0_apple_parity_mirror_compressed");
    if (c.escape) {
      EXPECT_EQ(r.packet_bytes, 1412u);
    }
  }
}

// Flat at -1 but for one full-scale cycle (32767, -32768) on both channels:
// the jump to 32767 leaves a residual of exactly +32768 right after a zero
// run, a code that FFmpeg's decoder reads differently from the reference rule
// (it rejected the packet). The packet goes out in the escape form, from both
// encoders alike, and FFmpeg gets the PCM back.
TEST(Alac352Encoder, CodeDecodersReadDifferentlyGoesOutAsEscape) {
  std::vector<int16_t> pcm(704, -1);
  // Indexes 400 and 401 are the left and right samples of frame 200, and 402 and 403 those of
  // frame 201. The step from -1 to 32767 is 32768, one more than an int16_t can hold.
  pcm[400] = pcm[401] = 32767;
  pcm[402] = pcm[403] = -32768;
  Alac352EncoderState state;
  LayerEncoder layer;
  std::vector<uint8_t> packet(1412);
  const Alac352EncodeResult r = encode_ag0_packet(state, pcm.data(), 352, packet.data(), packet.size());
  ASSERT_TRUE(r.encode_ok) << r.message;
  EXPECT_TRUE(r.used_escape);
  EXPECT_STREQ(r.packet_mode, "ag0_apple_parity_mirror_escape");
  packet.resize(r.packet_bytes);
  EXPECT_EQ(packet, layer.encode(pcm.data(), 352));
  const auto judged = ffmpeg_judge({packet});
  ASSERT_TRUE(judged.ok) << judged.error;
  EXPECT_TRUE(judged.pcm == pcm);
}

// Quiet at the start, where the searches look, and full-scale noise after:
// the compressed attempt grows past the escape size (and past 1412 bytes)
// before the encoder falls back to the escape form.
TEST(Alac352Encoder, AttemptLargerThanTheEscapeFormFallsBack) {
  // The fixed seed gives the same noise on every run, as the generator's sequence is set by the
  // C++ standard.
  std::mt19937 rng(17);
  std::vector<int16_t> pcm(704, 0);
  // Sample 128 is the start of frame 64: 64 silent frames, then 288 frames of noise taken from the
  // low 16 bits of each draw.
  for (size_t i = 2 * 64; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(rng());
  Alac352EncoderState state;
  LayerEncoder layer;
  uint8_t out[1412];
  const Alac352EncodeResult r = encode_ag0_packet(state, pcm.data(), 352, out, sizeof out);
  ASSERT_TRUE(r.encode_ok) << r.message;
  EXPECT_TRUE(r.ag0_apple_parity_mirror_escape);
  // The bit counts of the abandoned attempt stay in the result after the fallback. They show that
  // the escape form was reached by trying the compressed one, not by skipping it.
  EXPECT_GT(r.ag0_mirror_bits_u + r.ag0_mirror_bits_v, 11280u) << "the final coding was tried";
  EXPECT_EQ(r.packet_bytes, 1412u);
  // The layer's encoder gets exactly the room of its largest packet.
  std::vector<uint8_t> packet(1412);
  // The input size, 352 frames of 4 bytes.
  int32_t bytes = 1408;
  ASSERT_EQ(alac_encoder_encode(layer.enc, layer.in, layer.out, reinterpret_cast<const uint8_t*>(pcm.data()),
                                packet.data(), packet.size(), &bytes),
            0);
  EXPECT_EQ(packet, std::vector<uint8_t>(out, out + 1412));
  EXPECT_TRUE(verify_ag0_packet(&state, out, 1412, pcm.data(), 352).ok);
}

TEST(Alac352Encoder, ShortBlocksCarryTheirCount) {
  // Taken by position, so a change in the order of the synthetic signals changes what is encoded
  // here. The copy outlives the temporary list.
  const auto sine = alac_corpus::synthetic_signals(352)[3].pcm;
  // The counts lie on both sides of 8, where the channel mixing starts to be allowed, and reach to
  // one frame short of a whole block.
  for (uint32_t frames : {1u, 5u, 7u, 8u, 100u, 351u}) {
    SCOPED_TRACE(frames);
    Alac352EncoderState state;
    std::vector<uint8_t> packet(1412);
    const Alac352EncodeResult r = encode_ag0_packet(state, sine.data(), frames, packet.data(), packet.size());
    ASSERT_TRUE(r.encode_ok);
    if (frames < 8) {
      EXPECT_EQ(r.ag0_mirror_mix_res, 0u);
    }
    packet.resize(r.packet_bytes);
    // Mask 0x10 is the first of the four flag bits, after 16 bits and three unused ones. It
    // announces the explicit frame count that a whole block leaves out.
    EXPECT_EQ(packet[2] & 0x10, 0x10) << "partial flag";
    const auto judged = ffmpeg_judge({packet});
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_TRUE(judged.pcm == std::vector<int16_t>(sine.begin(), sine.begin() + 2 * frames));
    EXPECT_TRUE(verify_ag0_packet(&state, packet.data(), packet.size(), sine.data(), frames).ok);
  }
}

TEST(Alac352Encoder, SwitchesChooseTheLayout) {
  // Quiet noise: raw samples code small enough for the legacy layout to fit.
  const auto quiet = alac_corpus::synthetic_signals(352)[7].pcm;
  struct Case {
    const char* disable_mirror;
    const char* mode;
    bool mirror;
  };
  // Only an accepted spelling turns the mirror off: "on" leaves it active, as if the variable were
  // unset.
  const Case cases[] = {{nullptr, "ag0_apple_parity_mirror_compressed", true},
                        {"1", "ag0_candidate", false},
                        {"on", "ag0_apple_parity_mirror_compressed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disable_mirror != nullptr ? c.disable_mirror : "unset");
    // The three values follow each other in one process, so the encoder has to look at the switch
    // again for each case; a value kept from the first one would fail the second.
    duv_test::ScopedEnv env("QOALAC352_DISABLE_APPLE_PARITY_MIRROR", c.disable_mirror);
    Alac352EncoderState state;
    uint8_t out[1412];
    const Alac352EncodeResult r = encode_ag0_packet(state, quiet.data(), 352, out, sizeof out);
    ASSERT_TRUE(r.encode_ok) << r.message;
    EXPECT_STREQ(r.packet_mode, c.mode);
    EXPECT_EQ(r.ag0_apple_parity_mirror_used, c.mirror);
    // This verifier takes the mirror layout alone and must refuse the legacy one, while
    // verify_ag0_packet below takes both and names in its message the one it found.
    const Alac352VerifyResult mirror = verify_mirror_packet(out, r.packet_bytes, quiet.data(), 352);
    EXPECT_EQ(mirror.ok, c.mirror);
    if (!c.mirror) {
      EXPECT_STREQ(mirror.message, "not_apple_mirror_compressed_candidate");
    }
    const Alac352VerifyResult any = verify_ag0_packet(&state, out, r.packet_bytes, quiet.data(), 352);
    EXPECT_TRUE(any.ok);
    EXPECT_STREQ(any.message, c.mirror ? "WIP00008E Apple-parity mirror compressed roundtrip ok"
                                       : "WIP00008E AG0 compressed internal roundtrip ok");
  }
}

TEST(Alac352Encoder, RefusesBadArgumentsAndSmallBuffers) {
  std::mt19937 rng(3);
  std::vector<int16_t> noise(704);
  for (auto& s : noise) s = static_cast<int16_t>(rng());
  uint8_t out[1412];
  // The first case breaks several rules at once, which fixes the order of the checks: the PCM
  // pointer comes before the buffer. The last one still reports 1412, the size of a whole escape
  // packet, where the other refusals report 0.
  const alac352_test::BadArgumentCase cases[] = {
      {"null_pcm_first", nullptr, 352, nullptr, 0, "pcm pointer is null", 0},
      {"null_buffer", noise.data(), 352, nullptr, 1412, "output buffer is null or empty", 0},
      {"no_frames", noise.data(), 0, out, 1412, "frames must be in range 1..352", 0},
      {"too_many_frames", noise.data(), 353, out, 1412, "frames must be in range 1..352", 0},
      {"capacity_100", noise.data(), 352, out, 100, "Apple-parity mirror output buffer too small", 1412},
  };
  for (const alac352_test::BadArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Alac352EncoderState state;
    const Alac352EncodeResult r = encode_ag0_packet(state, c.pcm, c.frames, c.out, c.capacity);
    EXPECT_FALSE(r.encode_ok);
    EXPECT_STREQ(r.message, c.message);
    EXPECT_EQ(r.packet_bytes, c.bytes);
  }
}

TEST(Alac352Encoder, OwnAdaptiveGolombRefusesBadWidthsAndRoundTrips) {
  // Zero runs of different lengths between small and large values; -70000 and 65535 lie outside
  // the 16-bit range.
  const int32_t values[] = {0, 0, 0, 5, -70000, 65535, 0, 0, 1, -1};
  uint8_t buf[64] = {};
  // The widths just outside 1 to 32. The refusal must come before the first bit, so the position
  // stays at 0.
  for (uint32_t width : {0u, 33u}) {
    Alac352BitStream s = alac352_writer(buf, sizeof buf);
    uint32_t bits = 7;
    EXPECT_FALSE(encode_adaptive_golomb(s, values, 10, width, &bits));
    EXPECT_EQ(s.position, 0u);
  }
  Alac352BitStream w = alac352_writer(buf, sizeof buf);
  uint32_t bits = 0;
  ASSERT_TRUE(encode_adaptive_golomb(w, values, 10, 32, &bits));
  EXPECT_EQ(bits, w.position);
  // The reader gets the written bits rounded up to whole bytes and nothing beyond them.
  Alac352BitStream r = alac352_reader(buf, (w.position + 7) / 8);
  int32_t back[10] = {};
  ASSERT_TRUE(decode_adaptive_golomb(r, back, 10, 32));
  EXPECT_TRUE(std::equal(std::begin(values), std::end(values), back));
  // Two bytes end the stream before all ten values are read, and the decoder has to report that.
  Alac352BitStream cut = alac352_reader(buf, 2);
  EXPECT_FALSE(decode_adaptive_golomb(cut, back, 10, 32));
  // +32768 right after a zero run: a code decoders read differently.
  const int32_t split[] = {1, 0, 32768};
  // A signed 17-bit value reaches 65535, so the width has room for 32768. The refusal comes from
  // its place after the zero, not from its size.
  Alac352BitStream refused = alac352_writer(buf, sizeof buf);
  EXPECT_FALSE(encode_adaptive_golomb(refused, split, 3, 17, &bits));
}

}  // namespace
