/*
 * Derives two 32-byte keys from one session key and stores them in a cipher state. Each key takes
 * one HKDF run with the same salt but its own info text, which is what makes the two differ. A
 * failed HMAC travels up as an empty buffer, and the size check at the end of the installation
 * catches it.
 */
#include "control/control_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <exception>

#include "control/openssl_check.h"

namespace {

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

SecretBytes hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  SecretBytes out(64, 0);
  unsigned length = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
            &length) ||
      length != 64) {
    // Emptying OpenSSL's error queue keeps this failure from being reported by a later, unrelated
    // call.
    ERR_clear_error();
    out.clear();
  }
  return out;
}

}  // namespace

SecretBytes hkdf_extract_sha512(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return hmac_sha512(salt, ikm);
}

SecretBytes hkdf_sha512(std::span<const uint8_t> ikm, std::string_view salt, std::string_view info) {
  const SecretBytes prk = hkdf_extract_sha512(text_bytes(salt), ikm);
  if (prk.empty()) return {};
  SecretBytes message(info.begin(), info.end());
  // The first expand block is HMAC(PRK, info, 0x01). It has 64 bytes, so one block covers the 32
  // needed.
  message.push_back(0x01);
  SecretBytes block = hmac_sha512(prk, message);
  if (block.size() > 32) block.resize(32);
  return block;
}

bool install_control_cipher(ControlCipherState& cipher, std::span<const uint8_t> session_key, std::string& error,
                            bool swapped) try {
  SecretBytes write = hkdf_sha512(session_key, "Control-Salt", "Control-Write-Encryption-Key");
  SecretBytes read = hkdf_sha512(session_key, "Control-Salt", "Control-Read-Encryption-Key");
  // The state is overwritten before the keys are checked. If a derivation failed, an empty key now
  // stands there and the cipher counts as not installed.
  cipher.direction = swapped ? 1 : 0;
  cipher.write_key = std::move(swapped ? read : write);
  cipher.read_key = std::move(swapped ? write : read);
  cipher.write_counter = 0;
  cipher.read_counter = 0;
  if (is_cipher_installed(cipher)) return true;
  error = "HKDF-SHA512 did not yield two 32-byte keys";
  return false;
} catch (const std::exception& e) {
  error = e.what();
  return false;
}
