// The hybrid send policy under its switches, and the Rice size estimate.
#include <gtest/gtest.h>

#include "alac/alac352_hybrid.h"
#include "alac352_judge.h"
#include "alac/alac352_verify.h"

namespace {

// The self test's synthetic block: compressible, so the candidate is smaller.
std::vector<int16_t> block() {
  std::vector<int16_t> pcm(704);
  for (int i = 0; i < 352; ++i) {
    // A sawtooth from -2048 to 2047 with steps of 31: frame 132 gives 2044, and frame 133 wraps to
    // -2021. The right channel does the same between -1536 and 1535 with steps of 17.
    pcm[2 * i] = static_cast<int16_t>(((31 * i) & 0xFFF) - 2048);
    pcm[2 * i + 1] = static_cast<int16_t>(((17 * i) % 3072) - 1536);
  }
  return pcm;
}

TEST(Alac352Hybrid, SwitchesDecideTheForm) {
  struct Case {
    const char* name;
    const char* enable;
    const char* internal;
    Alac352HybridPolicy policy;
    bool encode_ok;
    bool compressed;
    const char* mode;
    const char* reason;
    bool blocked;
  };
  // The cases below differ from this policy by position: policy_requests_without_oracle clears the
  // second value and sets the fourth, and no_fallback clears the third.
  const Alac352HybridPolicy selftest{1, 1, 1, 0, 0};
  // The gates in order: without a request the escape form goes out; a request alone is still held
  // back by the oracle rule; the second switch lifts that rule. With the fallback also ruled out
  // by the policy, nothing is sent.
  const Case cases[] = {
      {"default", nullptr, nullptr, selftest, true, false, "escape_fallback",
       "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled", false},
      {"requested_needs_oracle", "1", nullptr, selftest, true, false, "escape_fallback",
       "external_reference_oracle_required", true},
      {"lab_override", "1", "1", selftest, true, true, "ag0_compressed", "none", false},
      {"on_is_not_yes", "on", "on", selftest, true, false, "escape_fallback",
       "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled", false},
      {"empty_is_off", "", "", selftest, true, false, "escape_fallback",
       "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled", false},
      {"policy_requests_without_oracle", nullptr, nullptr, {1, 0, 1, 1, 0}, true, true, "ag0_compressed", "none",
       false},
      {"no_fallback", nullptr, nullptr, {1, 1, 0, 0, 0}, false, false, "blocked_no_escape",
       "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled", true},
  };
  const auto pcm = block();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables must be set before the call, and they are restored at the end of each case so
    // that none leaks into the next.
    duv_test::ScopedEnv enable("QOALAC352_ENABLE_COMPRESSED_SEND", c.enable);
    duv_test::ScopedEnv internal("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED", c.internal);
    Alac352EncoderState state;
    std::vector<uint8_t> out(1412, 0xAB);
    Alac352EncodeResult copy;
    const Alac352EncodeResult r = encode_hybrid_packet(state, &copy, pcm.data(), 352, out.data(), out.size(), c.policy);
    EXPECT_EQ(r.encode_ok, c.encode_ok);
    EXPECT_EQ(r.used_ag0_compressed, c.compressed);
    // A blocked packet counts as neither form, so this flag also needs encode_ok.
    EXPECT_EQ(r.used_escape, c.encode_ok && !c.compressed);
    EXPECT_STREQ(r.packet_mode, c.mode);
    EXPECT_STREQ(r.fallback_reason, c.reason);
    EXPECT_EQ(r.compressed_send_blocked_by_oracle, c.blocked);
    EXPECT_TRUE(r.rice_selftest_ok);
    EXPECT_STREQ(copy.message, r.message);
    // A blocked call must leave the buffer as it was. There is no packet to verify or decode, so
    // the remaining checks are skipped.
    if (!c.encode_ok) {
      EXPECT_EQ(r.packet_bytes, 0u);
      EXPECT_EQ(out[0], 0xAB) << "nothing written";
      continue;
    }
    EXPECT_EQ(r.packet_bytes, c.compressed ? r.ag0_candidate_bytes : 1412u);
    // The escape size, 1412 * 8, is reported even when the compressed packet was sent, which lets
    // the two be compared.
    EXPECT_EQ(r.escape_bits, 11296u);
    out.resize(r.packet_bytes);
    EXPECT_TRUE(verify_ag0_packet(&state, out.data(), out.size(), pcm.data(), 352).ok);
    const auto judged = alac352_test::ffmpeg_judge({out});
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_TRUE(judged.pcm == pcm);
  }
}

TEST(Alac352Hybrid, LabOverrideSendsTheMirrorsEscapeFormToo) {
  duv_test::ScopedEnv enable("QOALAC352_ENABLE_COMPRESSED_SEND", "1");
  duv_test::ScopedEnv internal("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED", "1");
  // Taken by position in the synthetic corpus; it has to be a signal that the mirror cannot
  // compress.
  const auto noise = alac_corpus::synthetic_signals(352)[6].pcm;
  Alac352EncoderState state;
  uint8_t out[1412];
  const Alac352EncodeResult r =
      encode_hybrid_packet(state, nullptr, noise.data(), 352, out, sizeof out, Alac352HybridPolicy{1, 1, 1, 0, 0});
  EXPECT_TRUE(r.encode_ok);
  EXPECT_STREQ(r.packet_mode, "ag0_compressed");
  // The mode names the path the hybrid took, not the layout of the bytes. Only this flag tells
  // that the packet inside is an escape packet of 1412 bytes.
  EXPECT_TRUE(r.ag0_apple_parity_mirror_escape);
  EXPECT_EQ(r.packet_bytes, 1412u);
  EXPECT_STREQ(r.message, "WIP00008E AG0 compressed packet emitted by explicit internal-oracle lab override");
}

// The hybrid's own round trip shares the encoder's decode rules, so FFmpeg's
// decoder judges what the lab override lets out, packet by packet in order.
TEST(Alac352Hybrid, LabOverridePacketsDecodeInFfmpegOverTheCorpus) {
  duv_test::ScopedEnv enable("QOALAC352_ENABLE_COMPRESSED_SEND", "1");
  duv_test::ScopedEnv internal("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED", "1");
  int compressed = 0;
  // The synthetic signals have 7140 frames: 20 whole blocks and a tail of 100.
  for (const auto& signal : alac352_test::full_corpus(352 * 20 + 100)) {
    SCOPED_TRACE(signal.name);
    // One state per signal, carried from block to block, as a stream would be encoded.
    Alac352EncoderState state;
    std::vector<std::vector<uint8_t>> packets;
    const size_t frames = signal.pcm.size() / 2;
    for (size_t at = 0; at < frames; at += 352) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(352, frames - at));
      std::vector<uint8_t> out(1412);
      const Alac352EncodeResult r = encode_hybrid_packet(state, nullptr, signal.pcm.data() + 2 * at, n, out.data(),
                                                         out.size(), Alac352HybridPolicy{1, 1, 1, 0, 0});
      ASSERT_TRUE(r.encode_ok) << r.message;
      // packet_mode is the same for both of the mirror's forms, so the mirror's own flag is used
      // to count the packets that were really compressed.
      compressed += r.ag0_apple_parity_mirror_escape ? 0 : 1;
      out.resize(r.packet_bytes);
      packets.push_back(std::move(out));
    }
    const auto judged = alac352_test::ffmpeg_judge(packets);
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_TRUE(judged.pcm == signal.pcm);
  }
  // Guards against a run in which only escape packets went out and the decode proved nothing about
  // the compressed form.
  EXPECT_GT(compressed, 0);
}

TEST(Alac352Hybrid, ZeroFramesGiveNoEstimateAndTheWritersRefusal) {
  const auto pcm = block();
  Alac352EncoderState state;
  uint8_t out[1412];
  const Alac352EncodeResult r =
      encode_hybrid_packet(state, nullptr, pcm.data(), 0, out, sizeof out, Alac352HybridPolicy{1, 1, 1, 0, 0});
  EXPECT_FALSE(r.encode_ok);
  // With no frames the estimate is skipped, and the refusal itself comes from the writer.
  EXPECT_FALSE(r.compressed_candidate_analyzed);
  EXPECT_STREQ(r.message, "WIP00008E oracle-gated hybrid: decision logged, escape fallback emitted");
}

TEST(Alac352Hybrid, RiceEstimate) {
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
    uint32_t left_k, right_k, candidate_bits;
    bool smaller;
  };
  // In silence a Rice code with k 0 spends one bit on each zero, so the 704 samples take 704 of
  // the 896 bits. The self-test block needs 5579 bits, about half of the 11296 of the escape form.
  const Case cases[] = {
      {"silence", std::vector<int16_t>(704, 0), 0, 0, 896, true},
      {"selftest_block", block(), 6, 6, 5579, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Alac352EncodeResult r;
    estimate_rice_candidate(c.pcm.data(), 352, r);
    EXPECT_TRUE(r.compressed_candidate_analyzed);
    EXPECT_EQ(r.left_k, c.left_k);
    EXPECT_EQ(r.right_k, c.right_k);
    EXPECT_EQ(r.candidate_bits, c.candidate_bits);
    EXPECT_EQ(r.escape_bits, 11296u);
    EXPECT_EQ(r.compressed_candidate_smaller, c.smaller);
  }
  Alac352EncodeResult untouched;
  // Null samples and a count of 353 are both ignored, and the result keeps its initial flag.
  estimate_rice_candidate(nullptr, 352, untouched);
  estimate_rice_candidate(block().data(), 353, untouched);
  EXPECT_FALSE(untouched.compressed_candidate_analyzed);
}

TEST(Alac352Hybrid, RuntimeFlags) {
  // The cast gives both list entries the same type; a bare nullptr next to a string literal would
  // not let the compiler deduce one.
  for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
    duv_test::ScopedEnv enable("QOALAC352_ENABLE_COMPRESSED_SEND", value);
    Alac352RuntimeFlags out;
    const Alac352RuntimeFlags f = alac352_runtime_flags(&out);
    // The flags are compared as ten raw bytes in declaration order, so adding or moving a field
    // changes what is checked here. Only the fifth byte follows the switch. The returned value and
    // the stored copy must agree.
    const uint8_t expected[10] = {0, 1, 1, 1, static_cast<uint8_t>(value != nullptr), 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&f, expected, 10), 0);
    EXPECT_EQ(std::memcmp(&out, expected, 10), 0);
  }
}

}  // namespace
