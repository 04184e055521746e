/*
 * Seals and opens single frames through OpenSSL's EVP interface, with keys, counters and copies of
 * the last sent frame kept in the caller's cipher state. Both directions check their input, take a
 * counter, build the nonce from it, then run start_aead and run_aead; they differ in when the tag
 * is handled. The counter is not sent, so frames must be handled in wire order, and two calls must
 * not use one cipher state at once.
 */
#include "control/control_frame.h"

#include <openssl/evp.h>

#include <memory>

#include "control/failure_text.h"
#include "control/openssl_check.h"

namespace {

// Frees the context on every return path, including the early refusals.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool start_aead(EVP_CIPHER_CTX* ctx, bool encrypt, const SecretBytes& key, const std::vector<uint8_t>& nonce,
                std::span<const uint8_t> aad) {
  int length = 0;
  // The cipher is chosen first without a key, so that the nonce length is set before key and nonce
  // are loaded. The update with a null output feeds the additional data, which must come before
  // the payload. The first failing step ends the chain.
  return openssl_ok(EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt)) &&
         openssl_ok(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr)) &&
         openssl_ok(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt)) &&
         openssl_ok(EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())));
}

// Runs the cipher over `input` into `output` (same length) and finishes.
bool run_aead(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> input, uint8_t* output) {
  int length = 0;
  int final_length = 0;
  uint8_t final_block[16];
  // An empty payload skips the update but still reaches the final step, so a frame of length 0 is
  // authenticated too.
  bool ok =
      input.empty() || openssl_ok(EVP_CipherUpdate(ctx, output, &length, input.data(), static_cast<int>(input.size())));
  // When decrypting, this step compares the tag. Until it succeeds, the bytes in output are
  // unverified and must not be used.
  return ok && openssl_ok(EVP_CipherFinal_ex(ctx, final_block, &final_length));
}

}  // namespace

std::vector<uint8_t> control_frame_nonce(uint64_t counter) {
  std::vector<uint8_t> nonce(12, 0);
  // Counter 258 (0x0102) gives byte 4 = 02 and byte 5 = 01, with all others zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

std::vector<uint8_t> encrypt_control_frame(ControlCipherState& cipher, std::span<const uint8_t> plaintext,
                                           std::string& error) {
  // Both refusals come before the counter is touched, so a rejected call uses up no nonce.
  if (!is_cipher_installed(cipher)) return refuse<std::vector<uint8_t>>(error, "control cipher is not installed");
  if (plaintext.size() > kControlFrameMaxPlaintext)
    return refuse<std::vector<uint8_t>>(error, "encrypted RTSP plaintext frame too large");
  // A length of 300 (0x012C) becomes 2C 01. The limit of 65535 is the largest value two bytes
  // hold.
  const std::vector<uint8_t> aad = {static_cast<uint8_t>(plaintext.size() & 0xFF),
                                    static_cast<uint8_t>(plaintext.size() >> 8)};
  // Taken before any step that can fail, so a failed attempt cannot lead to the same nonce being
  // used again under this key.
  cipher.last_write_counter = cipher.write_counter++;
  cipher.last_aad = aad;
  cipher.last_nonce = control_frame_nonce(cipher.last_write_counter);
  // Cleared so that after a failure the copies do not show an older frame beside the new nonce.
  cipher.last_ciphertext.clear();
  cipher.last_tag.clear();
  cipher.last_frame.clear();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return refuse<std::vector<uint8_t>>(error, "EVP_CIPHER_CTX_new failed");
  std::vector<uint8_t> ciphertext(plaintext.size());
  std::vector<uint8_t> tag(kControlFrameTagBytes);
  // The tag exists only after run_aead has finished, so it is fetched last.
  if (!start_aead(ctx.get(), true, cipher.write_key, cipher.last_nonce, aad) ||
      !run_aead(ctx.get(), plaintext, ciphertext.data()) ||
      !openssl_ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data())))
    return refuse<std::vector<uint8_t>>(error, "ChaCha20-Poly1305 encrypted RTSP frame failed");
  // Length, ciphertext, tag: 300 plaintext bytes give 2 + 300 + 16 = 318. Even an empty plaintext
  // gives 18, so an empty return value can only mean failure.
  std::vector<uint8_t> frame = aad;
  frame.insert(frame.end(), ciphertext.begin(), ciphertext.end());
  frame.insert(frame.end(), tag.begin(), tag.end());
  cipher.last_ciphertext = std::move(ciphertext);
  cipher.last_tag = std::move(tag);
  cipher.last_frame = frame;
  return frame;
}

std::optional<SecretBytes> decrypt_control_frame(ControlCipherState& cipher, std::span<const uint8_t> length_bytes,
                                                 std::span<const uint8_t> sealed, std::string& error) {
  if (!is_cipher_installed(cipher)) return refuse<std::optional<SecretBytes>>(error, "control cipher is not installed");
  if (length_bytes.size() != 2)
    return refuse<std::optional<SecretBytes>>(error, "encrypted RTSP frame length mismatch");
  const size_t length = static_cast<size_t>(length_bytes[0]) | (static_cast<size_t>(length_bytes[1]) << 8);
  // For length bytes 2C 01, sealed must hold 316 bytes. This check also makes the split into
  // ciphertext and tag below stay in bounds.
  if (sealed.size() != length + kControlFrameTagBytes)
    return refuse<std::optional<SecretBytes>>(error, "encrypted RTSP frame length mismatch");
  const std::vector<uint8_t> nonce = control_frame_nonce(cipher.read_counter++);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return refuse<std::optional<SecretBytes>>(error, "EVP_CIPHER_CTX_new failed");
  SecretBytes plaintext(length);
  std::vector<uint8_t> tag(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end());
  // The expected tag is set before run_aead because its final step does the comparison. The length
  // bytes are the additional data, so a changed length fails as well.
  if (!start_aead(ctx.get(), false, cipher.read_key, nonce, length_bytes) ||
      !openssl_ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data())) ||
      !run_aead(ctx.get(), sealed.first(length), plaintext.data()))
    return refuse<std::optional<SecretBytes>>(error, "ChaCha20-Poly1305 encrypted RTSP decrypt failed");
  // An empty frame returns an engaged optional with no bytes; only nullopt means failure.
  return plaintext;
}
