// Control keys (HKDF-SHA512) and the framed ChaCha20-Poly1305 channel: nonces,
// counters, limits and tampering, with a second cipher state as the peer.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "control/control_frame.h"
#include "control/control_keys.h"
#include "core/text.h"

namespace {

// Fixed bytes, so separate calls give two cipher states the same keys. The cast wraps at 256:
// index 37 gives 260, which is stored as 4.
std::vector<uint8_t> key_material() {
  std::vector<uint8_t> k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// RFC 5869 HKDF through OpenSSL's own KDF implementation.
std::vector<uint8_t> reference_hkdf(const std::vector<uint8_t>& ikm, std::string salt, std::string info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA512";
  // The parameters only point at their buffers, so digest, ikm, salt and info must live until the
  // derive call is done. A size of 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(32);
  // ASSERT_EQ would need a void function, and leaving early would skip the two frees below.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

std::vector<uint8_t> plain(const SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ControlKeys, MatchRfc5869AndSwapExchangesThem) {
  const auto k = key_material();
  const auto write = reference_hkdf(k, "Control-Salt", "Control-Write-Encryption-Key");
  const auto read = reference_hkdf(k, "Control-Salt", "Control-Read-Encryption-Key");
  ASSERT_NE(write, read);
  for (bool swapped : {false, true}) {
    ControlCipherState cipher;
    // Values other than 0, so that the zeros checked below prove that installing resets both
    // counters.
    cipher.write_counter = 9;
    cipher.read_counter = 4;
    std::string error;
    ASSERT_TRUE(install_control_cipher(cipher, k, error, swapped)) << error;
    EXPECT_EQ(plain(cipher.write_key), swapped ? read : write);
    EXPECT_EQ(plain(cipher.read_key), swapped ? write : read);
    EXPECT_EQ(cipher.direction, swapped ? 1 : 0);
    EXPECT_STREQ(cipher_direction_name(cipher), swapped ? "swapped_read_write" : "normal_write_read");
    EXPECT_EQ(cipher.write_counter, 0u);
    EXPECT_EQ(cipher.read_counter, 0u);
  }
}

// A sender and a receiver state whose keys mirror each other.
struct Pair {
  ControlCipherState sender;
  ControlCipherState receiver;
  Pair() {
    std::string error;
    EXPECT_TRUE(install_control_cipher(sender, key_material(), error, false));
    // Passing true exchanges the two labels, so the receiver reads with the key the sender writes
    // with. With false on both sides the first frame would fail its tag check.
    EXPECT_TRUE(install_control_cipher(receiver, key_material(), error, true));
  }
};

// Splits a frame into the two parts the decryption takes: the length bytes, then ciphertext and
// tag. The frame must hold at least two bytes, so the empty result of a refused encryption must
// not come in here.
std::optional<SecretBytes> open_frame(ControlCipherState& cipher, const std::vector<uint8_t>& frame,
                                      std::string& error) {
  return decrypt_control_frame(cipher, std::span<const uint8_t>(frame).first(2),
                               std::span<const uint8_t>(frame).subspan(2), error);
}

TEST(ControlFrame, NoncesCountUpAndFramesOpenOnTheOtherSide) {
  Pair pair;
  std::string error;
  const std::vector<uint8_t> message = {'h', 'i'};
  // Both states live across the rounds: the receiver's counter has to advance with the sender's,
  // or the second frame would not open.
  for (uint64_t counter = 0; counter < 3; ++counter) {
    const auto frame = encrypt_control_frame(pair.sender, message, error);
    ASSERT_EQ(frame.size(), 2 + message.size() + 16);
    EXPECT_EQ(pair.sender.last_nonce, control_frame_nonce(counter));
    EXPECT_EQ(pair.sender.last_write_counter, counter);
    EXPECT_EQ(pair.sender.last_frame, frame);
    const auto opened = open_frame(pair.receiver, frame, error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(plain(*opened), message);
  }
  // The nonce is four zero bytes and then the counter as eight bytes, lowest first: 0x0102 stands
  // as 02 01.
  EXPECT_EQ(hex_dump_text(control_frame_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(hex_dump_text(control_frame_nonce(1)), "000000000100000000000000");
  EXPECT_EQ(hex_dump_text(control_frame_nonce(0x0102)), "000000000201000000000000");
}

TEST(ControlFrame, LargestFrameAndRefusedOne) {
  Pair pair;
  std::string error;
  // 65535 is the most that two length bytes can express; the frame adds those 2 bytes and a
  // 16-byte tag, hence 18.
  const auto frame = encrypt_control_frame(pair.sender, std::vector<uint8_t>(65535, 0x61), error);
  ASSERT_EQ(frame.size(), 65535u + 18);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xFF);
  EXPECT_TRUE(encrypt_control_frame(pair.sender, std::vector<uint8_t>(65536), error).empty());
  EXPECT_EQ(error, "encrypted RTSP plaintext frame too large");
  EXPECT_EQ(pair.sender.write_counter, 1u) << "a refused frame uses no counter";
}

TEST(ControlFrame, TamperedFramesFailAndUseTheirCounter) {
  struct Case {
    const char* name;
    size_t flip_at;  // byte to flip; SIZE_MAX: cut the last byte instead
    const char* error;
    uint64_t read_counter_after;
  };
  // "hello" makes a 23-byte frame: length in 0 to 1, ciphertext in 2 to 6, tag in 7 to 22, so 2 +
  // 5 + 3 = 10 hits the tag's fourth byte. A length mismatch is found before a counter is used and
  // leaves it at 0, while a failed tag check uses one.
  const Case cases[] = {{"CiphertextBit", 2, "ChaCha20-Poly1305 encrypted RTSP decrypt failed", 1},
                        {"TagBit", 2 + 5 + 3, "ChaCha20-Poly1305 encrypted RTSP decrypt failed", 1},
                        {"LengthBytes", 0, "encrypted RTSP frame length mismatch", 0},
                        {"Truncated", SIZE_MAX, "encrypted RTSP frame length mismatch", 0}};
  for (const auto& c : cases) {
    Pair pair;
    std::string error;
    auto frame = encrypt_control_frame(pair.sender, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}, error);
    if (c.flip_at == SIZE_MAX)
      frame.pop_back();
    else
      frame[c.flip_at] ^= 0x01;
    EXPECT_FALSE(open_frame(pair.receiver, frame, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(pair.receiver.read_counter, c.read_counter_after) << c.name;
  }
}

TEST(ControlFrame, RefusedBeforeInstallAndEmptyFrameOpens) {
  ControlCipherState bare;
  std::string error;
  EXPECT_TRUE(encrypt_control_frame(bare, std::vector<uint8_t>{1}, error).empty());
  EXPECT_EQ(error, "control cipher is not installed");
  Pair pair;
  const auto frame = encrypt_control_frame(pair.sender, {}, error);
  ASSERT_EQ(frame.size(), 18u);
  // An empty message is a value without bytes, while a failure is no value at all, so both are
  // checked.
  const auto opened = open_frame(pair.receiver, frame, error);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
