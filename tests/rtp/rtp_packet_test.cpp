/*
 * Seals RTP payloads into wire packets and opens them again with OpenSSL directly, so that the
 * sealing code is not checked against itself. A packet is a 12-byte header, the ciphertext, a
 * 16-byte tag and an 8-byte trailer with the nonce counter. make_packet builds one from a sequence
 * number and a generation, and opens takes all it needs but the key from the wire bytes, which
 * lets tests alter single bytes and see whether authentication notices.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "rtp/rtp_packet.h"

namespace {

RtpStreamKey key() {
  RtpStreamKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 3 + 1);
  return k;
}

// An independent open of a datagram: nonce from the trailer, AAD from header bytes 4..11.
bool opens(const RtpStreamKey& k, const std::vector<uint8_t>& wire, std::vector<uint8_t>* plain = nullptr) {
  if (wire.size() < kRtpWireOverhead) return false;
  size_t n = wire.size() - kRtpWireOverhead;
  // The cipher takes 12 bytes: four zeros, then the trailer's eight bytes in wire order.
  uint8_t nonce[12] = {0};
  std::copy(wire.end() - 8, wire.end(), nonce + 4);
  // The spare byte keeps the output pointer non-null for an empty payload; with a null output
  // OpenSSL would take the input as additional data.
  std::vector<uint8_t> out(n + 1);
  std::vector<uint8_t> tag(wire.begin() + 12 + n, wire.begin() + 12 + n + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order matters: additional data goes in before the ciphertext, and the tag must be set
  // before the final call, which succeeds only if the tag matches.
  bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, k.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, wire.data() + 4, 8) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &len, wire.data() + 12, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(n);
  // Filled even when authentication failed, so callers must look at the return value first.
  if (plain != nullptr) *plain = out;
  return ok;
}

RtpWirePacket make_packet(uint16_t seq, uint64_t generation, size_t length, bool marker = false) {
  RtpHeaderFields h{seq, 0x01020304, 0x514F2807, 96, marker};
  std::vector<uint8_t> plain(length);
  for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i);
  std::optional<RtpEncryptedPayload> sealed = encrypt_rtp_payload(key(), h, rtp_nonce_counter(seq, generation), plain);
  EXPECT_TRUE(sealed.has_value());
  return build_rtp_wire_packet(1, h, length, *sealed);
}

TEST(RtpWirePacketLayout, HeaderCiphertextTagAndSequenceTrailer) {
  RtpWirePacket p = make_packet(0xABCD, 0, 100, true);
  // 12 header + 100 ciphertext + 16 tag + 8 trailer bytes.
  ASSERT_EQ(p.wire.size(), 136u);
  EXPECT_EQ(p.wire[0], 0x80);
  EXPECT_EQ(p.wire[1], 0x80 | 96);
  EXPECT_EQ(std::vector<uint8_t>(p.wire.begin() + 2, p.wire.begin() + 12),
            (std::vector<uint8_t>{0xAB, 0xCD, 1, 2, 3, 4, 0x51, 0x4F, 0x28, 0x07}));
  // The trailer holds the counter in little-endian order, so 0xABCD reads CD AB here but AB CD in
  // the header.
  EXPECT_EQ(std::vector<uint8_t>(p.wire.end() - 8, p.wire.end()), (std::vector<uint8_t>{0xCD, 0xAB, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(p.wire_length_ok);
  EXPECT_TRUE(p.length_parity_ok);
  EXPECT_EQ(p.wire_length, 136u);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(opens(key(), p.wire, &plain));
  EXPECT_EQ(plain[99], 99);
}

struct TamperCase {
  const char* name;
  size_t offset;
  bool still_opens;
};

class RtpWirePacketTamper : public testing::TestWithParam<TamperCase> {};

// Header bytes 4..11 are the additional data, so a flipped bit there breaks the tag, while bytes
// 0..3 take no part in it. Changing the trailer fails too, because it changes the nonce.
TEST_P(RtpWirePacketTamper, OnlyTheFirstFourHeaderBytesAreUnauthenticated) {
  RtpWirePacket p = make_packet(7, 0, 40);
  p.wire[GetParam().offset] ^= 0x01;
  EXPECT_EQ(opens(key(), p.wire), GetParam().still_opens);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RtpWirePacketTamper,
                         testing::Values(TamperCase{"payload_type", 1, true}, TamperCase{"sequence", 3, true},
                                         TamperCase{"timestamp", 4, false}, TamperCase{"ssrc", 11, false},
                                         TamperCase{"ciphertext", 12, false}, TamperCase{"tag", 12 + 40, false},
                                         TamperCase{"trailer", 12 + 40 + 16, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtpNonce, LaterGenerationsNeverReuseTheFirstGenerationsNonce) {
  RtpWirePacket first = make_packet(500, 0, 20);
  RtpWirePacket again = make_packet(500, 1, 20);
  EXPECT_NE(std::vector<uint8_t>(first.wire.end() - 8, first.wire.end()),
            std::vector<uint8_t>(again.wire.end() - 8, again.wire.end()));
  // Sequence 500 is 0x01F4, stored as F4 01, and the generation follows from the third byte on.
  // Without it, a sequence number that comes round again under the same key would repeat its
  // nonce, and with it the keystream.
  EXPECT_EQ(std::vector<uint8_t>(again.wire.end() - 8, again.wire.end()),
            (std::vector<uint8_t>{0xF4, 0x01, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(opens(key(), again.wire));
  EXPECT_NE(first.wire, again.wire);
}

TEST(RtpWirePacketMove, MovedFromPacketIsEmpty) {
  RtpWirePacket p = make_packet(1, 0, 10);
  RtpWirePacket q = std::move(p);
  EXPECT_EQ(q.wire.size(), 46u);
  EXPECT_TRUE(p.wire.empty());
  // A default move would leave this number unchanged, so the type has to clear it itself to agree
  // with the emptied bytes.
  EXPECT_EQ(p.wire_length, 0u);
  RtpWirePacket copy = q;
  EXPECT_EQ(copy.wire, q.wire);
}

}  // namespace
