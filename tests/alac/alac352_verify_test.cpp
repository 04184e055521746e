// The own verifiers, the reference decode and the header line, on good packets
// and on damaged ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "alac/alac352_encoder.h"
#include "alac/alac352_escape.h"
#include "alac352_judge.h"
#include "alac/alac352_verify.h"
#include "alac/alac_packet_header.h"
#include "alac/alac_reference_decode.h"

namespace {

// One PCM block with its two encodings. The tests damage copies of the packets and keep pcm as the
// truth to compare with.
struct Packets {
  std::vector<int16_t> pcm;
  std::vector<uint8_t> escape;
  std::vector<uint8_t> compressed;
};

Packets make_packets() {
  Packets p;
  p.pcm = alac_corpus::synthetic_signals(352)[3].pcm;
  p.escape.resize(1412);
  EXPECT_TRUE(write_escape_packet(nullptr, nullptr, p.pcm.data(), 352, p.escape.data(), 1412).encode_ok);
  Alac352EncoderState state;
  p.compressed.resize(1412);
  const Alac352EncodeResult r = encode_ag0_packet(state, p.pcm.data(), 352, p.compressed.data(), 1412);
  // encode_ok alone would also hold for an escape packet, which would leave the compressed cases
  // testing the wrong form. EXPECT is used because gtest's ASSERT macros cannot return from a
  // function with a result.
  EXPECT_TRUE(r.encode_ok && !r.used_escape);
  // The buffer has the size of an escape packet, so it is cut to the bytes written; otherwise
  // leftover zeros would count as part of the packet.
  p.compressed.resize(r.packet_bytes);
  return p;
}

enum class Verifier { Escape, Mirror, Ag0 };

Alac352VerifyResult run(Verifier v, const std::vector<uint8_t>& packet, const int16_t* pcm, uint32_t frames) {
  // data() of an empty vector may or may not be null, so empty input is turned into nullptr to
  // make the "null input" verdict certain.
  const uint8_t* data = packet.empty() ? nullptr : packet.data();
  switch (v) {
    case Verifier::Escape: return verify_escape_packet(data, packet.size(), pcm, frames);
    case Verifier::Mirror: return verify_mirror_packet(data, packet.size(), pcm, frames);
    case Verifier::Ag0: return verify_ag0_packet(nullptr, data, packet.size(), pcm, frames);
  }
  return {};
}

TEST(Alac352Verify, VerdictsOnGoodAndDamagedPackets) {
  const Packets p = make_packets();
  std::vector<uint8_t> last_right = p.escape;
  // The header takes 23 bits and the samples 352 * 32 = 11264, so the samples end with bit 11286.
  // That is byte 1410, mask 0x02.
  last_right[1410] ^= 0x02;  // lowest bit of the last right sample
  std::vector<uint8_t> no_end = p.escape;
  // Bit 11287, mask 0x01 of the same byte, is the first of the three end tag bits. Clearing it
  // turns 111 into 011 and leaves the samples intact.
  no_end[1410] &= 0xFE;
  std::vector<uint8_t> flipped = p.compressed;
  flipped[flipped.size() / 2] ^= 0x10;
  // Cut from the compressed packet, so the escape verifier gives it the same verdict as the whole
  // one; the other two verifiers have to notice the lost data.
  std::vector<uint8_t> truncated(p.compressed.begin(), p.compressed.begin() + 40);
  std::vector<uint8_t> sce = p.escape;
  // The element type is the top three bits: 0x20 is 001, a channel pair, and 0x00 is 000, a single
  // channel.
  sce[0] = 0x00;
  struct Case {
    const char* name;
    Verifier verifier;
    // Rows refer to the vectors above, which must outlive the table. The {} of the empty row makes
    // a temporary that brace initialisation keeps alive as long as the array.
    const std::vector<uint8_t>& packet;
    uint32_t frames;
    bool ok;
    const char* message;
    // Stays 0 when a packet is refused before its samples are read, is 351 when the last frame
    // differs, and is the packet's own 352 when the caller asked for 351.
    uint32_t reported_frames;
  };
  const Case cases[] = {
      {"escape_by_escape", Verifier::Escape, p.escape, 352, true, "own WIP00008E escape roundtrip ok", 352},
      {"escape_by_ag0", Verifier::Ag0, p.escape, 352, true, "WIP00008E Apple-parity mirror escape roundtrip ok", 352},
      {"compressed_by_ag0", Verifier::Ag0, p.compressed, 352, true,
       "WIP00008E Apple-parity mirror compressed roundtrip ok", 352},
      {"compressed_by_escape", Verifier::Escape, p.compressed, 352, false, "not an escape packet", 0},
      {"last_right_sample", Verifier::Escape, last_right, 352, false, "PCM mismatch", 351},
      {"last_right_sample_mirror", Verifier::Mirror, last_right, 352, false, "apple-mirror escape PCM mismatch", 351},
      {"escape_count_351", Verifier::Escape, p.escape, 351, false, "decoded frame count mismatch", 352},
      {"mirror_count_351", Verifier::Mirror, p.escape, 351, false, "frame count mismatch", 352},
      {"ag0_count_351", Verifier::Ag0, p.escape, 351, false, "frame count mismatch", 352},
      {"missing_end", Verifier::Escape, no_end, 352, false, "missing ID_END", 352},
      {"mono_element", Verifier::Escape, sce, 352, false, "missing ID_CPE", 0},
      {"mono_element_ag0", Verifier::Ag0, sce, 352, false, "missing ID_CPE", 0},
      {"truncated_escape", Verifier::Escape, truncated, 352, false, "not an escape packet", 0},
      {"empty", Verifier::Ag0, {}, 352, false, "null input", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Alac352VerifyResult r = run(c.verifier, c.packet, p.pcm.data(), c.frames);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_STREQ(r.message, c.message);
    EXPECT_EQ(r.frames, c.reported_frames);
  }
  // Damage inside the residuals never passes, whatever the failing step.
  for (const auto* damaged : {&flipped, &truncated}) {
    EXPECT_FALSE(run(Verifier::Ag0, *damaged, p.pcm.data(), 352).ok);
    EXPECT_FALSE(run(Verifier::Mirror, *damaged, p.pcm.data(), 352).ok);
  }
}

TEST(Alac352Verify, EscapeAndHeaderReadsStayInsideRandomPackets) {
  const Packets p = make_packets();
  // The fixed seed gives the same 300 packets in each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 1 to 64 bytes. The vector is exactly as long as the packet, which lets a
    // memory checker see a read past its end.
    std::vector<uint8_t> packet(1 + rng() % 64);
    for (auto& b : packet) b = static_cast<uint8_t>(rng());
    for (Verifier v : {Verifier::Escape, Verifier::Mirror, Verifier::Ag0}) {
      // An escape packet of 352 frames needs 11264 sample bits, and 64 bytes hold only 512, so
      // none of these can be a whole one.
      EXPECT_FALSE(run(v, packet, p.pcm.data(), 352).ok);
    }
    char line[256];
    (void)describe_alac_packet_header(packet.data(), packet.size(), line, sizeof line);
  }
}

TEST(Alac352ReferenceDecode, GatesPacketsOnTheDecoderAndTheCookie) {
  const Packets p = make_packets();
  const std::vector<uint8_t> cookie = alac352_test::alac352_cookie_bytes();
  // One byte above 65536. The row expects init_status 0, so this refusal comes after the decoder
  // has been set up, unlike the cookie and frame count refusals.
  std::vector<uint8_t> huge(65537, 0);
  std::vector<uint8_t> wrong_rate = cookie;
  // Bytes 20 to 23 hold the sample rate, high byte first. Changing AC to BB turns 0x0000AC44
  // (44100) into 0x0000BB44 (47940).
  wrong_rate[22] = 0xBB;
  std::vector<uint8_t> damaged = p.compressed;
  damaged[damaged.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    const std::vector<uint8_t>& cookie;
    const std::vector<uint8_t>& packet;
    uint32_t frames;
    bool passed;
    const char* message;
    // -1 marks a refusal before the decoder was started; 0 means it was started, even if the
    // packet then failed.
    int32_t init_status;
  };
  const Case cases[] = {
      {"compressed", cookie, p.compressed, 352, true, "apple_reference_decode_pcm_byte_exact", 0},
      {"escape", cookie, p.escape, 352, true, "apple_reference_decode_pcm_byte_exact", 0},
      {"damaged", cookie, damaged, 352, false, "apple_reference_decode_mismatch", 0},
      {"351_frames", cookie, p.escape, 351, false, "frame_count_not_exact_352_contract", -1},
      {"too_large", cookie, huge, 352, false, "packet_too_large_for_reference_oracle", 0},
      {"wrong_rate", wrong_rate, p.escape, 352, false, "invalid_magic_cookie_contract_before_decoder_init", -1},
      {"no_cookie", {}, p.escape, 352, false, "missing_magic_cookie", -1},
      {"no_packet", cookie, {}, 352, false, "missing_alac_packet", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlacReferenceDecodeReport report;
    const uint8_t* cookie_data = c.cookie.empty() ? nullptr : c.cookie.data();
    const uint8_t* packet_data = c.packet.empty() ? nullptr : c.packet.data();
    EXPECT_EQ(reference_decode_packet(cookie_data, c.cookie.size(), packet_data, c.packet.size(), p.pcm.data(),
                                      c.frames, &report),
              c.passed);
    EXPECT_EQ(report.passed, c.passed ? 1u : 0u);
    EXPECT_STREQ(report.message, c.message);
    EXPECT_EQ(report.init_status, c.init_status);
    // Size and hash of the source PCM are reported for refused packets too: 351 frames of 16-bit
    // stereo give 1404 bytes.
    EXPECT_EQ(report.pcm_bytes, c.frames * 4u);
    EXPECT_EQ(report.pcm_hash, alac_fnv1a64(p.pcm.data(), c.frames * 4u));
    if (c.passed) {
      EXPECT_EQ(report.decoded_hash, report.pcm_hash);
      EXPECT_EQ(report.decoded_frames, 352u);
      EXPECT_EQ(report.magic_cookie_valid, 1u);
      EXPECT_EQ(report.cookie_frame_length, 352u);
    }
    // The variant without a report has to reach the same verdict on each row.
    EXPECT_EQ(reference_decode_matches(cookie_data, c.cookie.size(), packet_data, c.packet.size(), p.pcm.data(),
                                       c.frames),
              c.passed);
  }
}

TEST(Alac352ReferenceDecode, HashesAndCookieCheckForTheDecoder) {
  // Hashing nothing gives the FNV-1a start value. In the block of zeros below the XOR changes
  // nothing, but each byte still multiplies the hash, so the result depends on the length.
  EXPECT_EQ(alac_fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(alac_fnv1a64("abc", 3), 0xe71fa2190541574bull);
  const std::vector<uint8_t> zeros(1408, 0);
  EXPECT_EQ(alac_fnv1a64(zeros.data(), zeros.size()), 0x5135e870d9d4d125ull);
  const std::vector<uint8_t> cookie = alac352_test::alac352_cookie_bytes();
  AlacReferenceDecodeReport report;
  EXPECT_TRUE(check_cookie_for_decoder(cookie.data(), cookie.size(), 352, &report));
  EXPECT_EQ(report.cookie_sample_rate, 44100u);
  // The report of the successful call is passed in again, so the failing check has to clear
  // magic_cookie_valid itself.
  EXPECT_FALSE(check_cookie_for_decoder(cookie.data(), cookie.size(), 0, &report)) << "no default frame length";
  EXPECT_EQ(report.magic_cookie_valid, 0u);
}

TEST(Alac352ReferenceDecode, HeaderLineDescribesEachForm) {
  const Packets p = make_packets();
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool valid;
    const char* prefix;
  };
  // In 20 00 12 bits 19 to 22 are 1001: partial and escape are set. The 32-bit frame count should
  // start at bit 23, but one bit is left, so the line is invalid and nextBit stays 23.
  const Case cases[] = {
      {"escape", p.escape, true, "valid=true,first16_hex=200002"},
      {"partial_cut", {0x20, 0x00, 0x12}, false,
       "valid=false,first16_hex=200012,element_id=1,element_tag=0,reserved12=0,flags=0x9,partial=1,bytesShifted=0,"
       "escape=1,explicitFrames=0,mixBits=0,mixRes=0,uMode=0,uDenShift=0,uPbFactor=0,uNumCoefs=0,nextBit=23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char line[400];
    EXPECT_EQ(describe_alac_packet_header(c.packet.data(), c.packet.size(), line, sizeof line), c.valid);
    EXPECT_EQ(std::string(line).rfind(c.prefix, 0), 0u) << line;
  }
  char line[400];
  EXPECT_TRUE(describe_alac_packet_header(p.compressed.data(), p.compressed.size(), line, sizeof line));
  EXPECT_NE(std::string(line).find("escape=0,explicitFrames=0,mixBits=2"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("uMode=0,uDenShift=9,uPbFactor=4"), std::string::npos) << line;
  // After the 23 header bits come mixBits and mixRes with 8 bits each, uMode and uDenShift with 4
  // each, uPbFactor with 3 and uNumCoefs with 5: 23 + 32 = 55.
  EXPECT_NE(std::string(line).find("nextBit=55"), std::string::npos) << line;
  EXPECT_FALSE(describe_alac_packet_header(nullptr, 0, line, sizeof line));
  EXPECT_STREQ(line, "valid=false,reason=null_or_empty_packet");
  char tiny[8];
  // Eight bytes hold seven characters and the terminator. The text is cut, but the return value
  // still speaks for the header and not for the text.
  EXPECT_TRUE(describe_alac_packet_header(p.escape.data(), p.escape.size(), tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "valid=t");
}

}  // namespace
