// The SRP-6a client against an independent computation of the same values
// (the emulator's Python module), and its refusals of bad server keys.
#include "control/srp_client.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "control/srp_bignum.h"
#include "core/text.h"
#include "support/test_support.h"

namespace {

const std::vector<uint8_t> kSalt = {1, 2};
// Used as the server public key where any value that is not a multiple of N will do.
const std::vector<uint8_t> kSeven = {7};

// Passing nullptr makes OpenSSL allocate the number, and the Bignum wrapper takes it over. 3072
// bits are 384 bytes.
std::vector<uint8_t> group_prime() {
  Bignum n(BN_get_rfc3526_prime_3072(nullptr));
  return bignum_to_padded_bytes(n.get(), 384);
}

// A, M1, M2, K as hex lines from the Python side for the same inputs.
std::vector<std::string> python_client_values(const std::string& salt, const std::string& server_key,
                                              const std::string& secret) {
  // With -c, argv[0] is "-c" itself, so the arguments after the code start at argv[1]: module
  // directory, salt, server key, secret. Salt and server key travel as bytes, which keeps their
  // leading zeros, while the secret is read as a number.
  const std::string code =
      "import sys; sys.path.insert(0, sys.argv[1]); from rtsp_peer import srp6a\n"
      "v = srp6a.client_values('2963', bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4], 16))\n"
      "print(v['A'].hex()); print(v['M1'].hex()); print(v['M2'].hex()); print(v['K'].hex())\n";
  const auto result = duv_test::run_child(
      {DUV_PYTHON, "-c", code, std::string(DUV_SOURCE_DIR) + "/tests/peers", salt, server_key, secret},
      std::chrono::seconds(30));
  // A line is stored only when its newline arrives, and std::exchange leaves the buffer empty for
  // the next one. Each print ends with a newline, so a good run gives four lines. A failed child
  // is reported below without stopping, so callers must check the count before indexing.
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.stdout_text) {
    if (c == '\n')
      lines.push_back(std::exchange(line, {}));
    else
      line.push_back(c);
  }
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return lines;
}

struct KnownAnswerCase {
  const char* name;
  std::string salt_hex;
  std::string server_key_hex;  // sent as given, possibly with leading zeros
  std::string secret_hex;
};
void PrintTo(const KnownAnswerCase& c, std::ostream* os) { *os << c.name; }

class SrpKnownAnswer : public testing::TestWithParam<KnownAnswerCase> {};

// Both sides get the same fixed secret, without which A and everything derived from it would
// differ on each run. The size check has to be fatal because the lines are then read by position:
// A, M1, M2, K.
TEST_P(SrpKnownAnswer, MatchesTheIndependentComputation) {
  const auto& c = GetParam();
  std::string error;
  const SrpClientProof proof = compute_srp_client_proof_with_secret(
      "2963", duv_test::bytes_from_hex(c.salt_hex), duv_test::bytes_from_hex(c.server_key_hex), duv_test::bytes_from_hex(c.secret_hex), error);
  ASSERT_TRUE(proof.ok) << error;
  const auto expected = python_client_values(c.salt_hex, c.server_key_hex, c.secret_hex);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(proof.public_key.size(), 384u);
  EXPECT_EQ(hex_dump_text(proof.public_key), expected[0]);
  EXPECT_EQ(hex_dump_text(proof.client_proof), expected[1]);
  EXPECT_EQ(hex_dump_text(proof.expected_server_proof), expected[2]);
  EXPECT_EQ(hex_dump_text(proof.session_key), expected[3]);
}

// The 200 zero digits put 100 zero bytes in front of the four bytes of deadbeef.
INSTANTIATE_TEST_SUITE_P(Vectors, SrpKnownAnswer,
                         testing::Values(KnownAnswerCase{"SmallKeys", "00112233445566778899aabbccddeeff",
                                                         "0102030405060708", "0badc0ffee"},
                                         KnownAnswerCase{"ServerKeyWithLeadingZeros", "a5a5",
                                                         std::string(200, '0') + "deadbeef", "1234567890abcdef"},
                                         // A secret of 1 makes A = 5: the padded A then starts with 383 zero bytes.
                                         KnownAnswerCase{"PublicKeyKeepsLeadingZeros", "ff", "77", "01"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the proof and the session key because both depend on B. The client's public key does
// not, so it would match even if the zeros were mishandled.
TEST(SrpClient, LeadingZerosOfServerKeyChangeNothing) {
  std::string error;
  const auto secret = duv_test::bytes_from_hex("0badc0ffee");
  const auto plain = compute_srp_client_proof_with_secret("2963", kSalt, duv_test::bytes_from_hex("abcdef"), secret, error);
  const auto padded = compute_srp_client_proof_with_secret("2963", kSalt, duv_test::bytes_from_hex("0000abcdef"), secret, error);
  ASSERT_TRUE(plain.ok && padded.ok);
  EXPECT_EQ(plain.client_proof, padded.client_proof);
  EXPECT_EQ(plain.session_key, padded.session_key);
}

// Salt, PIN and server key are the same in both calls, so only a new secret can make the public
// keys differ.
TEST(SrpClient, FreshSecretEachCall) {
  std::string error;
  const auto first = compute_srp_client_proof("2963", kSalt, kSeven, error);
  const auto second = compute_srp_client_proof("2963", kSalt, kSeven, error);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.public_key, second.public_key);
  EXPECT_EQ(first.public_key.size(), 384u);
}

// An empty or all-zero key is refused as invalid. N and 2N are nonzero as sent but vanish modulo
// N, so they need the reduction to be caught and have their own message.
TEST(SrpClient, RefusesServerKeysThatGiveNoSecret) {
  const std::vector<uint8_t> n = group_prime();
  std::vector<uint8_t> two_n = n;  // 2N, one bit longer
  uint8_t carry = 0;
  // Doubles the big-endian number from its last byte upwards. The lowest byte 0xFF gives 0x1FE, so
  // 0xFE stays and 1 carries over. The decrement inside the condition lets the unsigned index
  // reach 0 without wrapping. The top byte of N is also 0xFF, so the final carry is 1 and becomes
  // a 385th byte in front.
  for (size_t i = two_n.size(); i-- > 0;) {
    const unsigned doubled = two_n[i] * 2u + carry;
    two_n[i] = static_cast<uint8_t>(doubled);
    carry = static_cast<uint8_t>(doubled >> 8);
  }
  two_n.insert(two_n.begin(), carry);
  const struct {
    std::vector<uint8_t> key;
    const char* error;
  } cases[] = {{{}, "server public key B is invalid"},
               {{0, 0, 0}, "server public key B is invalid"},
               {n, "server public key B mod N is zero"},
               {two_n, "server public key B mod N is zero"}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(compute_srp_client_proof("2963", kSalt, c.key, error).ok);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
