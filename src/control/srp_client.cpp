/*
 * Turns a PIN, the server's salt and its public key B into the client key A, the session key K and
 * both proofs. One SrpNumbers object carries the intermediate numbers from step to step. The order
 * is fixed: B is checked and A made first, as u hashes both; k, u and x must exist before the
 * premaster secret S; K is the hash of S and enters both proofs. A refused step sets the error
 * text and returns with ok still false.
 */
#include "control/srp_client.h"

#include <openssl/evp.h>

#include <cstring>

#include "control/openssl_check.h"
#include "control/srp_bignum.h"

namespace {

constexpr const char* kSrpUser = "Pair-Setup";
constexpr unsigned kGenerator = 5;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The numbers of one run; all wiped when the run ends.
struct SrpNumbers {
  BignumCtx ctx{BN_CTX_new()};
  // Given null, OpenSSL allocates a new number for the prime, so this pointer owns it and may free
  // it.
  Bignum n{BN_get_rfc3526_prime_3072(nullptr)};
  Bignum g = bignum_new();
  // These stay null until their own step assigns them, unlike the scratch numbers below, which are
  // filled in place.
  Bignum a, a_pub, b_pub, u, x, k;
  Bignum tmp = bignum_new();
  Bignum base = bignum_new();
  Bignum exponent = bignum_new();
  Bignum s = bignum_new();
};

// The hashes take raw bytes, so width matters: a number whose top byte is zero would otherwise be
// hashed as 383 bytes and give another digest.
std::vector<uint8_t> pad(const Bignum& value) { return bignum_to_padded_bytes(value.get(), kSrpGroupBytes); }

Bignum number_from_hash(const std::vector<uint8_t>& digest) { return bignum_from_bytes(digest); }

// A digest of secret input: wiped once the number is made from it.
Bignum secret_number_from_hash(std::vector<uint8_t> digest) {
  Bignum number = bignum_from_bytes(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return number;
}

// Exponents that hold a secret take OpenSSL's constant-time paths, so the
// time of a modular exponentiation does not leak their bits.
void mark_constant_time(const Bignum& secret) {
  if (secret) BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
}

// Fills a from the given bytes, or draws it from 1 to N - 1 when none are given. Given bytes are
// checked for zero but not reduced mod N.
bool draw_secret(SrpNumbers& num, std::span<const uint8_t> given) {
  if (!given.empty()) {
    num.a = bignum_from_bytes(given);
    mark_constant_time(num.a);
    return num.a && !BN_is_zero(num.a.get());
  }
  num.a = bignum_new();
  if (!num.a) return false;
  mark_constant_time(num.a);
  // The range call yields 0 to N - 1, and a zero exponent would make A = 1, so zero is drawn
  // again.
  do {
    if (!openssl_ok(BN_rand_range(num.a.get(), num.n.get()))) return false;
  } while (BN_is_zero(num.a.get()));
  return true;
}

// B as received, A = g^a mod N; false with `error` on a refused key.
bool public_keys(SrpNumbers& num, std::span<const uint8_t> server_key, std::span<const uint8_t> secret,
                 std::string& error) {
  num.b_pub = bignum_from_bytes(server_key);
  if (!num.b_pub || BN_is_zero(num.b_pub.get())) {
    error = "server public key B is invalid";
    return false;
  }
  // The zero test above misses B = N or 2N, which are zero in the group. The remainder lands in
  // tmp, a scratch number that premaster_secret overwrites later.
  if (!openssl_ok(BN_div(nullptr, num.tmp.get(), num.b_pub.get(), num.n.get(), num.ctx.get())) ||
      BN_is_zero(num.tmp.get())) {
    error = "server public key B mod N is zero";
    return false;
  }
  if (!draw_secret(num, secret)) {
    error = "client secret a could not be drawn from the random source";
    return false;
  }
  num.a_pub = bignum_new();
  if (!num.a_pub ||
      !openssl_ok(BN_mod_exp(num.a_pub.get(), num.g.get(), num.a.get(), num.n.get(), num.ctx.get())) ||
      BN_is_zero(num.a_pub.get())) {
    error = "client public key A is zero";
    return false;
  }
  return true;
}

// S = (B - k * g^x)^(a + u * x) mod N.
bool premaster_secret(SrpNumbers& num, std::string& error) {
  Bignum v = bignum_new();
  BN_CTX* ctx = num.ctx.get();
  // With a matching PIN the server's B is k * v + g^b, so taking k * v away leaves g^b. BN_mod_sub
  // keeps the result within 0 to N - 1 even when k * v is the larger.
  if (!v || !openssl_ok(BN_mod_exp(v.get(), num.g.get(), num.x.get(), num.n.get(), ctx)) ||
      !openssl_ok(BN_mod_mul(num.tmp.get(), num.k.get(), v.get(), num.n.get(), ctx)) ||
      !openssl_ok(BN_mod_sub(num.base.get(), num.b_pub.get(), num.tmp.get(), num.n.get(), ctx)) ||
      BN_is_zero(num.base.get())) {
    error = "SRP base is zero";
    return false;
  }
  // a + u * x stays a full integer. Reducing it mod N would change the power, because exponents
  // repeat with the group order and not with N.
  if (!openssl_ok(BN_mul(num.exponent.get(), num.u.get(), num.x.get(), ctx)) ||
      !openssl_ok(BN_add(num.exponent.get(), num.exponent.get(), num.a.get())) ||
      !openssl_ok(BN_mod_exp(num.s.get(), num.base.get(), num.exponent.get(), num.n.get(), ctx))) {
    error = "SRP base is zero";
    return false;
  }
  return true;
}

void finish_proofs(const SrpNumbers& num, std::span<const uint8_t> salt, SrpClientProof& out) {
  const std::vector<uint8_t> pad_n = pad(num.n);
  const uint8_t g_byte = static_cast<uint8_t>(kGenerator);
  std::vector<uint8_t> xor_term = sha512_of_parts({pad_n});
  // Here g is hashed as the single byte 5, while k hashes it padded to 384 bytes; mixing up the
  // two forms changes the proof.
  const std::vector<uint8_t> hash_g = sha512_of_parts({std::span<const uint8_t>(&g_byte, 1)});
  for (size_t i = 0; i < xor_term.size(); ++i) xor_term[i] ^= hash_g[i];
  const std::vector<uint8_t> hash_user = sha512_of_parts({bytes_from_cstring(kSrpUser)});
  const std::vector<uint8_t> pad_b = pad(num.b_pub);
  out.client_proof = sha512_of_parts({xor_term, hash_user, salt, out.public_key, pad_b, out.session_key});
  // M2 covers M1, so the client proof has to be complete before this line.
  out.expected_server_proof = sha512_of_parts({out.public_key, out.client_proof, out.session_key});
}

}  // namespace

std::vector<uint8_t> sha512_of_parts(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> digest(64, 0);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && openssl_ok(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr));
  // After one failure ok keeps the remaining calls from running, so a null context is never used.
  for (auto part : parts) ok = ok && openssl_ok(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
  unsigned length = 0;
  ok = ok && openssl_ok(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length));
  // An empty vector is the failure signal; a finished digest has 64 bytes.
  if (!ok) digest.clear();
  return digest;
}

// The view leaves out the terminating zero and borrows the text, which must outlive it.
std::span<const uint8_t> bytes_from_cstring(const char* text) {
  return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
}

SrpClientProof compute_srp_client_proof(std::string_view pin, std::span<const uint8_t> salt,
                                        std::span<const uint8_t> server_public_key, std::string& error) {
  return compute_srp_client_proof_with_secret(pin, salt, server_public_key, {}, error);
}

SrpClientProof compute_srp_client_proof_with_secret(std::string_view pin, std::span<const uint8_t> salt,
                                                    std::span<const uint8_t> server_public_key,
                                                    std::span<const uint8_t> client_secret, std::string& error) {
  SrpClientProof out;
  SrpNumbers num;
  if (!num.ctx) {
    error = "BN_CTX_new failed";
    return out;
  }
  if (!num.n || !num.g || !openssl_ok(BN_set_word(num.g.get(), kGenerator))) {
    error = "failed to parse SRP N";
    return out;
  }
  if (!public_keys(num, server_public_key, client_secret, error)) return out;
  out.public_key = pad(num.a_pub);
  num.k = number_from_hash(sha512_of_parts({pad(num.n), pad(num.g)}));
  num.u = number_from_hash(sha512_of_parts({out.public_key, pad(num.b_pub)}));
  if (!num.u || BN_is_zero(num.u.get())) {
    error = "SRP scrambling parameter u is zero";
    return out;
  }
  // For PIN 1234 the hashed text is "Pair-Setup:1234"; x is then the hash of the salt followed by
  // that digest.
  std::string user_pin = std::string(kSrpUser) + ":" + std::string(pin);
  SecretBytes inner(user_pin.begin(), user_pin.end());
  OPENSSL_cleanse(user_pin.data(), user_pin.size());
  std::vector<uint8_t> inner_hash = sha512_of_parts({inner});
  num.x = secret_number_from_hash(sha512_of_parts({salt, inner_hash}));
  OPENSSL_cleanse(inner_hash.data(), inner_hash.size());
  mark_constant_time(num.x);
  // The flag sits on the number object, so it can be set before premaster_secret computes the
  // exponent's value.
  mark_constant_time(num.exponent);
  if (!num.k || !num.x || !premaster_secret(num, error)) return out;
  const SecretBytes pad_s = [&] {
    std::vector<uint8_t> p = pad(num.s);
    SecretBytes s(p.begin(), p.end());
    OPENSSL_cleanse(p.data(), p.size());
    return s;
  }();
  // K is the hash of S at full width; S itself never leaves this function.
  std::vector<uint8_t> k_hash = sha512_of_parts({pad_s});
  out.session_key.assign(k_hash.begin(), k_hash.end());
  OPENSSL_cleanse(k_hash.data(), k_hash.size());
  finish_proofs(num, salt, out);
  out.ok = true;
  return out;
}
