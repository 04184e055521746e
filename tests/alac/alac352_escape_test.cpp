// Escape packets, the cookie and fmtp text, the cookie contract, the Rice
// battery and the module's small helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "alac/alac352_bitstream.h"
#include "alac/alac352_escape.h"
#include "alac352_judge.h"
#include "alac/alac352_rice.h"

namespace {

// Two ramps that differ between the channels, so swapped or shifted samples show up. The cast
// wraps both near the end of a block: left is 32626 at frame 346 and -32729 at frame 347, which
// brings in values near both ends of the range.
std::vector<int16_t> ramp_pcm(uint32_t frames) {
  std::vector<int16_t> pcm(2 * size_t{frames});
  for (uint32_t i = 0; i < frames; ++i) {
    pcm[2 * i] = static_cast<int16_t>(i * 181 - 30000);
    pcm[2 * i + 1] = static_cast<int16_t>(-static_cast<int32_t>(i) * 97);
  }
  return pcm;
}

// Checks the escape form bit by bit and then through FFmpeg, for a whole block and for short ones
// down to a single frame.
TEST(Alac352Escape, PacketsHaveTheFixedLayoutAndFfmpegDecodesThem) {
  for (uint32_t frames : {352u, 351u, 100u, 1u}) {
    SCOPED_TRACE(frames);
    const auto pcm = ramp_pcm(frames);
    // The filler makes bytes the writer left alone visible; the check past the packet's end below
    // expects zeros there.
    std::vector<uint8_t> out(1412, 0xEE);
    // The state and the result copy are both optional for this writer.
    const Alac352EncodeResult r = write_escape_packet(nullptr, nullptr, pcm.data(), frames, out.data(), out.size());
    ASSERT_TRUE(r.encode_ok);
    EXPECT_STREQ(r.message, "WIP00008E emitted proven escape packet");
    // Writing the escape form involves no choice, so mode and reason keep their undecided values;
    // encode_hybrid_packet is the one that reports a decision.
    EXPECT_STREQ(r.packet_mode, "unknown");
    EXPECT_STREQ(r.fallback_reason, "not decided");
    EXPECT_TRUE(r.rice_selftest_ok);
    // A whole block has 23 header bits, 352 * 32 sample bits and a 3-bit end mark: 11290 bits, or
    // 1412 bytes when rounded up. A short block adds a 32-bit count, so 58 + 32 * frames bits
    // round up to 4 * frames + 8 bytes, 12 for one frame.
    const uint64_t expected = frames == 352 ? 1412 : 4 * frames + 8;
    ASSERT_EQ(r.packet_bytes, expected);
    // The padding counts too: 11296 bits for a whole block, not 11290.
    EXPECT_EQ(r.escape_bits, expected * 8);
    EXPECT_EQ(out[0], 0x20);
    EXPECT_EQ(out[1], 0x00);
    // Byte 2: three unused bits, the flags 0001 or 1001, then the next field.
    EXPECT_EQ(out[2] & 0xFE, frames == 352 ? 0x02 : 0x12);
    // The samples end after bit 11286, so the end mark 111 fills the last bit of byte 1410 and the
    // top two of byte 1411; the six bits after it are zero padding.
    if (frames == 352) {
      EXPECT_EQ(out[1411], 0xC0);
      EXPECT_EQ(out[1410] & 1, 1);
    }
    // The 32-bit count takes bits 23 to 54, so its value 1 sets mask 0x02 in byte 6. The lowest
    // bit of that byte already belongs to the first sample and is masked out.
    if (frames == 1) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6),
                (std::vector<uint8_t>{0x20, 0x00, 0x12, 0x00, 0x00, 0x00}));
      EXPECT_EQ(out[6] & 0xFE, 0x02) << "the count 1 ends in bit 54";
    }
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(expected), out.end(), [](uint8_t b) { return b == 0; }))
        << "the whole buffer is zeroed";
    // The packet must be cut to its own length first, since FFmpeg takes the vector's size as the
    // packet size.
    out.resize(expected);
    const auto judged = alac352_test::ffmpeg_judge({out});
    ASSERT_TRUE(judged.ok) << judged.error;
    EXPECT_TRUE(judged.pcm == pcm);
  }
}

TEST(Alac352Escape, RefusesBadArgumentsAndReportsWhereTheBufferEnded) {
  // One frame more than allowed, so the 353-frame case has real samples behind its pointer and is
  // refused for its count alone.
  const auto pcm = ramp_pcm(353);
  uint8_t out[1412];
  // The last two cases end at different fields. 1000 bytes run out among the samples; 1411 bytes
  // are 11288 bits, which leaves one bit after the 11287 of header and samples for a 3-bit end
  // mark. Both report the capacity as the byte count, while arguments refused up front report 0.
  const alac352_test::BadArgumentCase cases[] = {
      {"null_pcm_before_null_buffer", nullptr, 352, nullptr, 0, "pcm pointer is null", 0},
      {"null_buffer", pcm.data(), 352, nullptr, 10, "output buffer is null or empty", 0},
      {"empty_buffer", pcm.data(), 352, out, 0, "output buffer is null or empty", 0},
      {"zero_frames", pcm.data(), 0, out, 1412, "frames must be in range 1..352", 0},
      {"353_frames", pcm.data(), 353, out, 1412, "frames must be in range 1..352", 0},
      {"ends_inside_samples", pcm.data(), 352, out, 1000, "output buffer too small", 1000},
      {"ends_inside_end_id", pcm.data(), 352, out, 1411, "bitwriter overflow", 1411},
  };
  for (const alac352_test::BadArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is returned and also stored through the pointer, on a refusal as well.
    Alac352EncodeResult copy;
    const Alac352EncodeResult r = write_escape_packet(nullptr, &copy, c.pcm, c.frames, c.out, c.capacity);
    EXPECT_FALSE(r.encode_ok);
    EXPECT_TRUE(r.used_escape);
    EXPECT_STREQ(r.message, c.message);
    EXPECT_EQ(r.packet_bytes, c.bytes);
    EXPECT_STREQ(copy.message, c.message);
  }
}

TEST(Alac352Cookie, BytesAndFmtpText) {
  uint8_t cookie[24];
  // The return value is the number of bytes written, so a null buffer gives 0.
  EXPECT_EQ(write_alac352_cookie(cookie), 24u);
  EXPECT_EQ(write_alac352_cookie(nullptr), 0u);
  const uint8_t expected[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};
  EXPECT_EQ(std::memcmp(cookie, expected, 24), 0);
  char text[64];
  // The text has 42 characters and needs a 43rd byte for the terminator; with 42 bytes of room it
  // is refused, not cut short.
  EXPECT_EQ(write_alac352_fmtp(text, 43), 1);
  EXPECT_STREQ(text, "352 0 16 40 10 14 2 255 1412 1411200 44100");
  EXPECT_EQ(write_alac352_fmtp(text, 42), 0);
  EXPECT_EQ(write_alac352_fmtp(nullptr, 43), 0);
  EXPECT_EQ(write_alac352_fmtp(text, 0), 0);
}

// A 12-byte header: its own length as a big-endian number, the four letters of kind and four zero
// bytes. kind must have at least four characters.
std::vector<uint8_t> atom(const char* kind) {
  return {0, 0, 0, 12, static_cast<uint8_t>(kind[0]), static_cast<uint8_t>(kind[1]), static_cast<uint8_t>(kind[2]),
          static_cast<uint8_t>(kind[3]), 0, 0, 0, 0};
}

// The first vector is taken by value, so raw stays unchanged and can be used again in the next
// case.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Alac352Cookie, ContractAcceptsRawAndWrappedCookies) {
  const std::vector<uint8_t> raw = alac352_test::alac352_cookie_bytes();
  std::vector<uint8_t> other_rates = raw;
  other_rates[15] = 0x99;  // maxFrameBytes
  other_rates[19] = 0x01;  // avgBitRate
  std::vector<uint8_t> max_run = raw;
  // One step below the cookie's own value, to show that this byte is compared exactly, unlike the
  // two rates changed above.
  max_run[11] = 0xFE;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t frame_length;
    bool ok;
    const char* text;
    uint64_t offset;
  };
  // The offset tells where the config starts: 12 bytes for each header in front of it, 24 for
  // both. A frame length of 0 selects the default, which the 352-frame cookie meets. One byte too
  // many is a mismatch, whereas one too few means that no config is found at all. Failures leave
  // the offset at 0.
  const Case cases[] = {
      {"raw", raw, 352, true, "alac352_magic_cookie_contract_ok", 0},
      {"frma", concat(atom("frma"), raw), 352, true, "alac352_magic_cookie_contract_ok", 12},
      {"alac", concat(atom("alac"), raw), 352, true, "alac352_magic_cookie_contract_ok", 12},
      {"both", concat(concat(atom("frma"), atom("alac")), raw), 352, true, "alac352_magic_cookie_contract_ok", 24},
      {"default_frames", raw, 0, true, "alac352_magic_cookie_contract_ok", 0},
      {"unchecked_rates", other_rates, 352, true, "alac352_magic_cookie_contract_ok", 0},
      {"25_raw_bytes", concat(raw, {0}), 352, false, "alac352_magic_cookie_contract_mismatch", 0},
      {"23_bytes", std::vector<uint8_t>(raw.begin(), raw.end() - 1), 352, false, "alac_specific_config_not_found", 0},
      {"4096_frames", raw, 4096, false, "alac352_magic_cookie_contract_mismatch", 0},
      {"max_run_254", max_run, 352, false, "alac352_magic_cookie_contract_mismatch", 0},
      {"alac_header_only", atom("alac"), 352, false, "alac_specific_config_not_found", 0},
      {"empty", {}, 352, false, "missing_cookie", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlacCookieContract contract;
    // data() of an empty vector may or may not be null, so the empty case passes null explicitly.
    const uint8_t* data = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(qoalac352_validate_magic_cookie_contract(data, c.bytes.size(), c.frame_length, &contract), c.ok);
    EXPECT_EQ(contract.ok, c.ok ? 1u : 0u);
    EXPECT_STREQ(contract.text, c.text);
    EXPECT_EQ(contract.config_offset, c.offset);
    // The contract is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(qoalac352_validate_magic_cookie_contract(data, c.bytes.size(), c.frame_length, nullptr), c.ok);
  }
}

TEST(Alac352Rice, BatteryPassesWithItsKnownBitTotal) {
  RiceSelftestResult r;
  const RiceSelftestResult returned = run_rice_residual_selftest(&r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tests, 36u);
  // The exact total pins the code lengths: a change in how values are coded shows here even if
  // encoder and decoder still agree with each other.
  EXPECT_EQ(r.bits, 1026774u);
  EXPECT_EQ(r.failing_case, 0);
  EXPECT_STREQ(r.message, "Rice residual selftest ok");
  EXPECT_EQ(returned.bits, r.bits);
}

TEST(Alac352Rice, CasesRefuseBadArgumentsAndCorruptStreams) {
  const auto pcm = ramp_pcm(352);
  RiceSelftestResult r;
  // Frame counts of 0 and 353 lie just outside the allowed range, and 352 below is its upper end.
  // Missing samples or a missing result are refused as well.
  EXPECT_FALSE(rice_roundtrip_case(pcm.data(), 0, 2, &r));
  EXPECT_FALSE(rice_roundtrip_case(pcm.data(), 353, 2, &r));
  EXPECT_FALSE(rice_roundtrip_case(nullptr, 10, 2, &r));
  EXPECT_FALSE(rice_roundtrip_case(pcm.data(), 10, 2, nullptr));
  EXPECT_TRUE(rice_roundtrip_case(pcm.data(), 352, 12, &r));
  uint8_t buf[16] = {};
  const int32_t values[3] = {1, -2, 3};
  Alac352BitStream w = alac352_writer(buf, sizeof buf);
  EXPECT_FALSE(rice_encode(w, values, 3, 31));
  EXPECT_FALSE(rice_encode(w, nullptr, 3, 1));
  // The same writer follows two refused calls. They must leave it usable and at its start, because
  // the readers below begin at the first byte of buf.
  ASSERT_TRUE(rice_encode(w, values, 3, 1));
  int32_t back[3] = {};
  const uint8_t zeros[4] = {};
  Alac352BitStream all_zero = alac352_reader(zeros, sizeof zeros);
  EXPECT_FALSE(rice_decode(all_zero, back, 1, 1)) << "no 1 bit before the end";
  Alac352BitStream short_read = alac352_reader(buf, 1);
  EXPECT_FALSE(rice_decode(short_read, back, 3, 1));
  Alac352BitStream full = alac352_reader(buf, sizeof buf);
  ASSERT_TRUE(rice_decode(full, back, 3, 1));
  EXPECT_EQ(back[1], -2);
}

TEST(Alac352Helpers, EnvFlagYesAcceptsOnlyFiveSpellings) {
  // The match is exact: case and blanks count, and an empty value is the same as an unset one.
  const struct {
    const char* value;
    bool yes;
  } cases[] = {{"1", true},  {"true", true},  {"TRUE", true},  {"yes", true}, {"YES", true}, {"on", false},
               {"True", false}, {" 1", false}, {"", false},      {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    duv_test::ScopedEnv env("QOALAC352_TEST_SWITCH", c.value);
    EXPECT_EQ(env_flag_yes("QOALAC352_TEST_SWITCH"), c.yes);
  }
}

TEST(Alac352Helpers, PutBitsStopsAtTheEndAndFirstDifference) {
  uint8_t buf[2] = {};
  Alac352BitStream s = alac352_writer(buf, sizeof buf);
  // An impossible width is refused without spoiling the stream, as the next write still succeeds.
  EXPECT_FALSE(put_bits(s, 1, 33));
  EXPECT_TRUE(put_bits(s, 0x5, 3));
  // The 13 bits that fit are written before the failure: 101 followed by 13 ones gives 0xBF 0xFF,
  // and the position stands at the end of the buffer.
  EXPECT_FALSE(put_bits(s, 0xFFFF, 16)) << "only 13 bits left";
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.position, 16u);
  EXPECT_EQ(buf[0], 0xBF);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_FALSE(put_bits(s, 0, 0)) << "never again once cleared";
  const int16_t samples[4] = {5, -32768, 32767, 32767};
  int32_t diffs[4] = {};
  // The first output is the sample itself, the others are steps from the sample before. They need
  // 32 bits: -32768 - 5 is -32773, and 32767 - (-32768) is 65535.
  first_difference(samples, 4, diffs);
  EXPECT_EQ(diffs[0], 5);
  EXPECT_EQ(diffs[1], -32773);
  EXPECT_EQ(diffs[2], 65535);
  EXPECT_EQ(diffs[3], 0);
}

}  // namespace
