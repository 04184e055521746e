// The lane encoder: every lane's packets judged by FFmpeg's ALAC decoder, the
// block FIFO and gain, the packet descriptions, and fail-closed creation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alac352_judge.h"
#include "alac/alac_lane_cookie_probe.h"
#include "alac/alac_lane_encoder.h"
#include "alac/alac_lane_packets.h"
#include "alac/codec/alac_config.h"
#include "support/lane_codec_fakes.h"
#include "lane_test_signals.h"

namespace {

using LanePackets = std::vector<EncodedAlacPacket>;

// The cookie SETUP2 announces for the lane.
std::vector<uint8_t> announced_cookie(int lane) {
  // The values 44100, 2 and 352 are the ones the decode test below creates its encoders with, so
  // probe and encoder describe the same stream. The checks are EXPECT because gtest's ASSERT
  // macros return without a value and so do not fit a function that returns one.
  const AlacLaneCookieProbe probe = probe_alac_lane_cookie(44100, 2, 352, false, lane);
  EXPECT_TRUE(probe.cookie_present);
  EXPECT_EQ(probe.frames_per_packet, 352u);
  return probe.magic_cookie;
}

// Feeds the PCM in uneven chunks, as a source does.
LanePackets encode_in_chunks(AlacLaneEncoder& e, const std::vector<int16_t>& pcm, float gain) {
  // The result is in stream order: the packets of a later call go behind those of an earlier one.
  // Samples that do not fill a block stay in the encoder's FIFO, so callers pass whole blocks when
  // they compare packet counts.
  LanePackets out;
  // 1046 samples are 523 whole stereo frames, so a chunk does not split a frame, but 523 is no
  // multiple of 352 and the chunk edges drift against the block edges. The first call makes one
  // block and leaves 171 frames, the second has 694 and leaves 342, the third has 865 and makes
  // two blocks.
  constexpr size_t kChunk = 2 * 523;
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    // The last chunk is cut to what is left, so the span does not reach past the end of the PCM.
    const size_t n = std::min(kChunk, pcm.size() - at);
    for (auto& p : encode_alac_lane_packets(&e, {pcm.data() + at, n}, gain)) out.push_back(std::move(p));
  }
  return out;
}

// Copies the payloads, so the packets keep theirs for the size and mode checks that follow the
// decoding.
std::vector<std::vector<uint8_t>> payloads(const LanePackets& packets) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : packets) out.push_back(p.payload);
  return out;
}

// The expected value of a sample after gain, worked out apart from the encoder: round half away
// from zero, then clamp to 16 bits. 20000 at gain 2 gives 40000 and is stored as 32767. Use it
// with finite gains, since lround has no defined result for infinity or NaN; the gain test below
// states those cases as fixed numbers.
int16_t scaled(int16_t s, double gain) {
  return static_cast<int16_t>(std::clamp(std::lround(s * gain), -32768L, 32767L));
}

TEST(AlacLaneEncoder, EveryLaneDecodesBitExactInFfmpeg) {
  constexpr uint32_t kBlocks = 24;
  const auto corpus = alac352_test::full_corpus(352 * kBlocks);
  struct Case {
    int lane;
    float gain;
  };
  // The five lanes run at unity gain, then lanes 0 and 4 run again with a gain that rounds (0.5)
  // and one that clips (1.7, where samples above about 19274 reach the limit).
  const Case cases[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {0, 0.5f}, {4, 1.7f}};
  for (const Case& c : cases) {
    for (const auto& signal : corpus) {
      SCOPED_TRACE(std::to_string(c.lane) + " gain " + std::to_string(c.gain) + " " + signal.name);
      // Whole blocks only, at most kBlocks of them.
      const size_t blocks = std::min<size_t>(kBlocks, signal.pcm.size() / 704);
      // A block is 704 samples, 352 frames of two channels. A trailing part of a block would stay
      // in the FIFO and make the decoded length differ from the input length.
      const std::vector<int16_t> pcm(signal.pcm.begin(), signal.pcm.begin() + static_cast<std::ptrdiff_t>(704 * blocks));
      // A new encoder for each signal starts with an empty FIFO, so samples of one signal cannot
      // end up in the packets of the next.
      auto e = create_alac_lane_encoder(44100, 2, 352, false, c.lane);
      ASSERT_TRUE(e->available) << e->last_error;
      const LanePackets packets = encode_in_chunks(*e, pcm, c.gain);
      EXPECT_EQ(packets.size(), blocks) << e->last_error;
      // The decoder is set up from the announced cookie and not from the encoder's own. A receiver
      // has just the announcement to go by, so a lane whose packets do not fit it must fail here.
      const auto judged =
          ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(announced_cookie(c.lane)), payloads(packets));
      ASSERT_TRUE(judged.ok) << judged.error;
      // Must hold before the loop below, which indexes both vectors with the same counter.
      ASSERT_EQ(judged.pcm.size(), pcm.size());
      size_t mismatches = 0;
      // Each differing sample adds one, so a broken lane gives a single failure with a count
      // instead of one failure per sample.
      for (size_t i = 0; i < pcm.size(); ++i) mismatches += judged.pcm[i] != scaled(pcm[i], c.gain);
      EXPECT_EQ(mismatches, 0u);
      for (const auto& p : packets) {
        EXPECT_EQ(p.frames, 352u);
        EXPECT_LE(p.payload.size(), alac_lane_max_packet_bytes(*e));
        // Lane 2 sends each block in the escape form, so its size does not depend on the signal:
        // 704 samples of 2 bytes are 1408 bytes, and the framing takes the size to 1412.
        if (c.lane == 2) {
          EXPECT_EQ(p.payload.size(), 1412u);
          EXPECT_TRUE(p.used_escape);
        }
      }
      // Takes the pointer by reference, finishes the encoder and leaves the pointer null, as the
      // creation test checks.
      destroy_alac_lane_encoder(e);
    }
  }
}

// A reference encoder whose cookie states a packet bound of its own.
template <uint32_t kStated>
int32_t cookie_stating(const AlacEncoder& encoder, uint8_t* out, uint32_t* size) {
  // Runs the real cookie function first and then changes one field in place, so apart from the
  // packet bound the cookie stays what the reference encoder wrote. The bound is a template
  // argument, which gives each value a plain function that can be assigned to the codec's cookie
  // member.
  const int32_t status = alac_encoder_cookie(encoder, out, size);
  AlacSpecificConfig config;
  // A failed call or a cookie that cannot be parsed is passed on as it came; rewriting it would
  // hide the failure from the encoder under test.
  if (status != 0 || !alac_config_read(out, *size, config).found) return status;
  config.max_frame_bytes = kStated;
  alac_config_write(config, out);
  return status;
}
template <uint32_t kStated>
AlacReferenceCodec codec_stating() {
  // Starts from the platform codec, so initialisation and encoding stay real and the stated bound
  // is the one difference.
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.cookie = cookie_stating<kStated>;
  return c;
}

// The largest packet a lane can make: a block in the escape form, or what its
// reference encoder states where that is larger; an own-only lane has no
// reference to state anything.
TEST(AlacLaneEncoder, TheLanesPacketBoundIsTheEscapeFormOrTheReferencesStatedBound) {
  struct Case {
    int lane;
    AlacReferenceCodec codec;
    uint64_t bound;
  };
  const AlacReferenceCodec plain = platform_alac_reference_codec();
  // For lanes 0, 1 and 3 the bound is the larger of 1412 and the stated number: 4000 wins, while 0
  // and 900 lose to 1412. Lane 2 keeps 1412 even when the codec states 4000, because it does not
  // consult a reference.
  const Case cases[] = {{0, plain, 1412},
                        {1, plain, 1412},
                        {2, plain, 1412},
                        {3, plain, 1412},
                        {4, plain, 1412},
                        {0, codec_stating<4000>(), 4000},
                        {3, codec_stating<4000>(), 4000},
                        {2, codec_stating<4000>(), 1412},
                        {1, codec_stating<0>(), 1412},
                        {1, codec_stating<900>(), 1412}};
  for (const Case& c : cases) {
    // Zeros for rate, channels and frames select the default shape: the tests below feed encoders
    // made this way 704 samples and get one packet.
    auto e = create_alac_lane_encoder(0, 0, 0, false, c.lane, c.codec);
    ASSERT_TRUE(e->available) << c.lane << " " << e->last_error;
    EXPECT_EQ(alac_lane_max_packet_bytes(*e), c.bound) << c.lane;
    destroy_alac_lane_encoder(e);
  }
  // White noise leaves nothing to compress: its packets reach the bound.
  auto e = create_alac_lane_encoder(0, 0, 0, false, 2);
  for (const auto& p : encode_in_chunks(*e, lane_signals::named("white_noise_full", 352 * 4), 1.0f)) {
    EXPECT_EQ(p.payload.size(), alac_lane_max_packet_bytes(*e));
  }
  destroy_alac_lane_encoder(e);
}

// Noise and clipped audio make the mirror choose its escape form; the lane
// that has no reference fallback sends that verified packet, never drops it.
TEST(AlacLaneEncoder, OwnOnlyLaneSendsTheMirrorsEscapeFormInsteadOfDropping) {
  struct Case {
    const char* signal;
    float gain;  // 4: pink noise driven into clipping
  };
  // At gain 4 samples from 8192 upwards pass 32767 and are cut off, which is hard to compress,
  // though the pink noise itself is not at full scale.
  for (const Case& c : {Case{"white_noise_full", 1.0f}, Case{"pink_noise", 4.0f}}) {
    SCOPED_TRACE(c.signal);
    const std::vector<int16_t> pcm = lane_signals::named(c.signal, 352 * 8);
    auto e = create_alac_lane_encoder(0, 0, 0, false, 4);
    const LanePackets packets = encode_in_chunks(*e, pcm, c.gain);
    ASSERT_EQ(packets.size(), 8u) << e->last_error;
    // Shows that the signal really took the escape path; without it the comparisons below would
    // also hold with both counts at zero.
    EXPECT_GT(e->mirror_escape_sends, 0u);
    EXPECT_EQ(e->dropped_blocks, 0u);
    size_t escape_forms = 0;
    // A packet counts when both its mode text and its flag name the escape form. The sum must
    // equal the encoder's own counter, so neither the description nor the counter can drift alone.
    for (const auto& p : packets) escape_forms += p.packet_mode == "ag0_mirror_escape_form" && p.used_escape;
    EXPECT_EQ(escape_forms, e->mirror_escape_sends);
    const auto judged = alac352_test::ffmpeg_judge(payloads(packets));
    ASSERT_TRUE(judged.ok) << judged.error;
    ASSERT_EQ(judged.pcm.size(), pcm.size());
    // The expected samples include the gain and its clipping, because lossless here means equal to
    // the scaled input and not to the source.
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(judged.pcm[i], scaled(pcm[i], c.gain)) << i;
  }
}

TEST(AlacLaneEncoder, LegacyLayoutIsNeverSentByTheOwnOnlyLane) {
  // The setting lasts until the end of the scope. It must be in place while the block is encoded;
  // the hybrid lane test switches the same variable on in mid-stream.
  duv_test::ScopedEnv legacy("QOALAC352_DISABLE_APPLE_PARITY_MIRROR", "1");
  auto e = create_alac_lane_encoder(0, 0, 0, false, 4);
  // Two blocks go in with one call. The first fails its gate and is consumed without a packet,
  // which leaves 704 of the 1408 samples.
  EXPECT_TRUE(encode_alac_lane_packets(e.get(), lane_signals::sine(352 * 2), 1.0f).empty());
  EXPECT_EQ(e->last_error,
            "Mode4 daZOREzid_OracleLMQGold AG0 gate failed; native Apple fallback is disabled by GUI lane policy");
  // The call ended at the failed block; the second block waits.
  EXPECT_EQ(e->pcm_fifo.size(), 704u);
}

// A reference packet that fails its gate is never returned. Lanes 0 and 1
// skip the block and go on; a failed encode, or a failed fallback in lane 3,
// ends the call and leaves the rest waiting.
TEST(AlacLaneEncoder, ReferencePacketsThatFailTheirGateAreDropped) {
  struct Case {
    const char* name;
    int lane;
    AlacReferenceCodec codec;
    size_t packets;     // of 4 blocks, the 2nd marked
    size_t left_in_fifo;
    const char* error;  // prefix
  };
  const AlacReferenceCodec corrupt = lane_fakes::with_encode(lane_fakes::corrupting_encode);
  const AlacReferenceCodec failing = lane_fakes::with_encode(lane_fakes::failing_encode);
  // Four blocks are 2816 samples. With the corrupt codec lanes 0 and 1 lose block 2 and send
  // blocks 1, 3 and 4, which empties the FIFO. In the other rows block 1 is sent, block 2 is used
  // up by the failure, and blocks 3 and 4 wait as 1408 samples.
  const Case cases[] = {
      {"lane0_gate", 0, corrupt, 3, 0, "native Apple ALAC C3A reference decode gate failed: apple_reference_decode_"},
      {"lane1_gate", 1, corrupt, 3, 0, "native Apple ALAC C3A reference decode gate failed: "},
      {"lane0_encode", 0, failing, 1, 2 * 704, "native ALAC Encode failed before C3A oracle gate: -50"},
      {"lane3_gate", 3, corrupt, 1, 2 * 704, "Mode3 native Apple fallback decode gate failed: "},
      {"lane3_encode", 3, failing, 1, 2 * 704, "Mode3 native Apple fallback encode failed: -50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the oracle lane 3 has no open gate and takes the reference packet for each block, so
    // the faulty codec is reached in lane 3 as well.
    duv_test::ScopedEnv no_oracle("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", "1");
    auto e = create_alac_lane_encoder(0, 0, 0, false, c.lane, c.codec);
    ASSERT_TRUE(e->available) << e->last_error;
    auto pcm = lane_signals::sine(352 * 4);
    // Index 704 is the first sample of the second block; the fakes act on the block that carries
    // this marker.
    pcm[704] = lane_fakes::kDivergenceMarker;
    const LanePackets packets = encode_alac_lane_packets(e.get(), pcm, 1.0f);
    EXPECT_EQ(packets.size(), c.packets);
    EXPECT_EQ(e->pcm_fifo.size(), c.left_in_fifo);
    EXPECT_EQ(e->dropped_blocks, 1u);
    // rfind with position 0 finds the text at the very start or not at all, so this compares a
    // prefix and leaves the variable tail of the message open.
    EXPECT_EQ(e->last_error.rfind(c.error, 0), 0u) << e->last_error;
    // The audio expected from the decoder: block 1, and blocks 3 and 4 where the lane went on. The
    // dropped block is missing from the stream, not replaced with silence.
    std::vector<int16_t> sent(pcm.begin(), pcm.begin() + 704);
    if (c.packets == 3) sent.insert(sent.end(), pcm.begin() + 2 * 704, pcm.end());
    const auto judged = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(e->magic_cookie), payloads(packets));
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_EQ(judged.pcm, sent);
  }
}

TEST(AlacLaneEncoder, FifoKeepsPartialBlocksAndRefusesSplitFrames) {
  for (int lane : {0, 2}) {
    SCOPED_TRACE(lane);
    auto e = create_alac_lane_encoder(0, 0, 0, false, lane);
    // 700 samples are 4 short of a block, so the first call returns nothing. With 6 more there are
    // 706: one packet goes out and 2 samples, one frame, stay.
    const std::vector<int16_t> first(700, 100), second(6, 100);
    EXPECT_TRUE(encode_alac_lane_packets(e.get(), first, 1.0f).empty());
    EXPECT_EQ(encode_alac_lane_packets(e.get(), second, 1.0f).size(), 1u);
    EXPECT_EQ(e->pcm_fifo.size(), 2u);
    // Five samples would end in the middle of a stereo frame. The whole call is refused and the
    // FIFO keeps its 2 samples, since taking an odd number would swap left and right from then on.
    const std::vector<int16_t> odd(5, 1);
    EXPECT_TRUE(encode_alac_lane_packets(e.get(), odd, 1.0f).empty());
    EXPECT_EQ(e->last_error, "input PCM sample count is not divisible by channel count");
    EXPECT_EQ(e->pcm_fifo.size(), 2u);
    // An empty input and a null encoder both give an empty result, so a caller need not check for
    // either first.
    EXPECT_TRUE(encode_alac_lane_packets(e.get(), {}, 1.0f).empty());
    EXPECT_TRUE(encode_alac_lane_packets(nullptr, second, 1.0f).empty());
  }
}

TEST(AlacLaneEncoder, GainRoundsHalfAwayFromZeroAndClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int16_t in;
    float gain;
    int16_t stored;
  };
  // 3 x 0.5 is 1.5 and is stored as 2, and -3 gives -2. Infinity clamps by sign, but infinity
  // times 0 is NaN, and NaN is stored as 0. -32768 x -1 is 32768, one more than fits, and becomes
  // 32767.
  const Case cases[] = {{20000, 2.0f, 32767},  {3, 0.5f, 2},          {-3, 0.5f, -2},
                        {-20000, 2.0f, -32768}, {100, inf, 32767},     {-100, inf, -32768},
                        {0, inf, 0},            {100, std::nanf(""), 0}, {1000, -1.0f, -1000},
                        {-32768, -1.0f, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " x " + std::to_string(c.gain));
    auto e = create_alac_lane_encoder(0, 0, 0, false, 2);
    // A single frame is far short of a block, so no packet is made and the scaled samples can be
    // read straight from the FIFO. This also shows that the gain is applied on the way in, before
    // encoding.
    const std::vector<int16_t> frame = {c.in, c.in};
    EXPECT_TRUE(encode_alac_lane_packets(e.get(), frame, c.gain).empty());
    ASSERT_EQ(e->pcm_fifo.size(), 2u);
    EXPECT_EQ(e->pcm_fifo[0], c.stored);
  }
}

TEST(AlacLaneEncoder, PacketsDescribeTheirBlock) {
  struct Case {
    int16_t sample;
    const char* origin;
    int32_t peak;
    bool low_energy;
  };
  // A peak of 4 is still low energy and 5 is not, whatever the sign. The peak of -32768 is 32768,
  // which does not fit in 16 bits, hence the wider peak field.
  const Case cases[] = {{4, "real_pcm_low_energy", 4, true},
                        {-4, "real_pcm_low_energy", 4, true},
                        {5, "real_pcm_audio", 5, false},
                        {-32768, "real_pcm_audio", 32768, false}};
  for (const Case& c : cases) {
    for (int lane : {0, 2}) {
      SCOPED_TRACE(std::to_string(c.sample) + " lane " + std::to_string(lane));
      auto e = create_alac_lane_encoder(0, 0, 0, false, lane);
      std::vector<int16_t> block(704, 0);
      // One non-zero sample in a silent block sets the peak, so the scan has to look past the
      // first samples.
      block[100] = c.sample;
      const LanePackets packets = encode_alac_lane_packets(e.get(), block, 1.0f);
      ASSERT_EQ(packets.size(), 1u);
      const EncodedAlacPacket& p = packets[0];
      EXPECT_EQ(p.origin, c.origin);
      EXPECT_EQ(p.source_peak, c.peak);
      EXPECT_EQ(p.low_energy, c.low_energy);
      EXPECT_EQ(p.real_input_frames, 352u);
      EXPECT_EQ(p.zero_pad_frames, 0u);
      EXPECT_FALSE(p.underflow);
      // Lane 2 reports a fallback mode and a reason even when nothing went wrong, because the
      // escape form is its normal output; lane 0 reports "none".
      EXPECT_EQ(p.packet_mode, lane == 0 ? "native_apple_only" : "escape_fallback");
      EXPECT_EQ(p.fallback_reason, lane == 0 ? "none" : "mode2_safe_escape_or_mode_non_ag0_policy");
    }
  }
  const std::vector<int16_t> constant(704, 1000);
  // The mean square of a constant block is 1000 x 1000, so the root is exactly 1000. The two lines
  // after it fix the empty block, where the result is 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(block_rms(constant.data(), constant.size()), 1000.0);
  EXPECT_EQ(block_peak(nullptr, 0), 0);
  EXPECT_EQ(block_rms(nullptr, 0), 0.0);
}

TEST(AlacLaneEncoder, CreationPicksTheLaneAndFailsClosed) {
  struct Case {
    const char* name;
    uint32_t rate;
    bool force_own;
    int64_t lane;
    AlacReferenceCodec codec;
    bool available;
    AlacLaneMode mode;
    const char* error;    // exact last_error, "" for none
    const char* backend;  // a text the backend line holds
  };
  const AlacReferenceCodec real = platform_alac_reference_codec();
  const AlacReferenceCodec no_init = lane_fakes::with_init(lane_fakes::init_out_of_memory);
  const AlacReferenceCodec no_cookie = lane_fakes::without_cookie();
  const AlacReferenceCodec big_cookie = lane_fakes::with_double_cookie();
  using M = AlacLaneMode;
  // Lane numbers outside 0 to 4 do not fail: 7 falls back to the mode of lane 0, and with
  // force_own both 7 and -1 select the mode of lane 2. Failures keep the requested mode and do not
  // move to another lane, so the caller sees which lane could not start.
  const Case cases[] = {
      {"lane7_forced_own", 44100, true, 7, real, true, M::QoownSafeEscapeProduction, "",
       "lane_mode=qoown_safe_escape_production"},
      {"lane7", 44100, false, 7, real, true, M::AutoNativeAppleOnly, "", "asc_len=24"},
      {"lane_minus1_forced", 44100, true, -1, real, true, M::QoownSafeEscapeProduction, "", "qoOWN_ALAC352_ENCODER"},
      {"lane0", 44100, false, 0, real, true, M::AutoNativeAppleOnly, "",
       "native Apple open-source ALAC sample_rate=44100 channels=2 requested_frames_per_packet=352"},
      {"lane0_48k", 48000, false, 0, real, false, M::AutoNativeAppleOnly,
       "native Apple ALAC C3A strict path only supports 44.1kHz stereo 352-frame PCM16 blocks",
       "native Apple ALAC C3A unavailable unsupported_format"},
      {"lane4_48k", 48000, false, 4, real, false, M::OracleLmqGold,
       "qoOWN_ALAC352_ENCODER_wip00008E only supports 44.1kHz stereo 352-frame PCM16 blocks",
       "qoOWN_ALAC352_ENCODER_wip00008E unavailable unsupported_format"},
      {"lane0_init_fails", 44100, false, 0, no_init, false, M::AutoNativeAppleOnly,
       "ALACEncoder::InitializeEncoder failed: -108; GUI native-only/reference lanes fail closed; no FFmpeg fallback",
       "InitializeEncoder failed: -108"},
      {"lane1_no_cookie", 44100, false, 1, no_cookie, false, M::NativeAppleReferenceDecodeGate,
       "native Apple ALAC C3A exact magic-cookie gate failed: ALACEncoder::GetMagicCookie returned empty; synthetic "
       "cookie fallback disabled",
       "returned empty"},
      {"lane0_48_byte_cookie", 44100, false, 0, big_cookie, false, M::AutoNativeAppleOnly,
       "native Apple ALAC C3A exact magic-cookie contract failed: cookie_size_not_exact_24_for_stereo_48",
       "cookie_size_not_exact_24_for_stereo_48"},
      {"lane3_init_fails", 44100, false, 3, no_init, false, M::QoownAg0GatedHybrid,
       "Mode3 requires live Native Apple fallback, but ALACEncoder::InitializeEncoder failed: -108",
       "Mode3 requires live Native Apple fallback"},
      {"lane3_no_cookie", 44100, false, 3, no_cookie, false, M::QoownAg0GatedHybrid,
       "Mode3 native fallback magic-cookie contract failed: empty_cookie", "empty_cookie"},
      {"lane3_48_byte_cookie", 44100, false, 3, big_cookie, false, M::QoownAg0GatedHybrid,
       "Mode3 native fallback magic-cookie contract failed: cookie_size_not_exact_24_for_stereo_48",
       "cookie_size_not_exact_24_for_stereo_48"},
      {"lane2_ignores_codec", 44100, false, 2, no_init, true, M::QoownSafeEscapeProduction, "",
       "apple_oracle_runtime_shadow=false packet_decision_log=true"},
      {"lane3", 44100, false, 3, real, true, M::QoownAg0GatedHybrid, "", "apple_oracle_runtime_shadow=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = create_alac_lane_encoder(c.rate, 2, 352, c.force_own, c.lane, c.codec);
    EXPECT_EQ(e->available, c.available);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(e->last_error, c.error);
    EXPECT_NE(e->backend.find(c.backend), std::string::npos) << e->backend;
    // An encoder that failed creation is still an object that can be called. It must take no
    // samples, or a caller that keeps feeding it would fill the FIFO without end.
    if (!c.available) {
      EXPECT_TRUE(encode_alac_lane_packets(e.get(), std::vector<int16_t>(704, 1), 1.0f).empty());
      EXPECT_TRUE(e->pcm_fifo.empty());
    }
    destroy_alac_lane_encoder(e);
    EXPECT_EQ(e, nullptr);
  }
}

TEST(AlacLaneEncoder, HostileShapesAreRefusedAtCreation) {
  struct Case {
    uint32_t rate, channels, frames;
  };
  // One field at a time is out of range. 0xFFFFFFFF frames times 2 channels would wrap in 32 bits,
  // so a shape has to be refused before sizes are computed from it.
  for (const Case& c : {Case{44100, 255, 352}, Case{44100, 1000, 352}, Case{44100, 2, 4096},
                        Case{44100, 2, 0xFFFFFFFF}, Case{0xFFFFFFFF, 2, 352}}) {
    for (int lane = 0; lane < 5; ++lane) {
      SCOPED_TRACE(std::to_string(c.channels) + " " + std::to_string(c.frames) + " lane " + std::to_string(lane));
      auto e = create_alac_lane_encoder(c.rate, c.channels, c.frames, false, lane);
      EXPECT_FALSE(e->available);
      EXPECT_NE(e->backend.find("unsupported_format"), std::string::npos);
      // 2040 samples are 8 whole frames of 255 channels and 1020 stereo frames, so for those
      // shapes the empty result does not come from the split-frame check.
      EXPECT_TRUE(encode_alac_lane_packets(e.get(), std::vector<int16_t>(2040, 1), 1.0f).empty());
    }
  }
}

}  // namespace
