#pragma once
// One ChaCha20-Poly1305 frame per RTSP message on the paired control channel:
// 2-byte little-endian plaintext length (also the additional data), ciphertext,
// 16-byte tag. Nonce: four zero bytes and the 64-bit frame counter, little-endian.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/hkp_client.h"
#include "control/secret_bytes.h"

inline constexpr size_t kControlFrameTagBytes = 16;
inline constexpr size_t kControlFrameMaxPlaintext = 65535;

// The 12-byte nonce of one frame counter.
[[nodiscard]] std::vector<uint8_t> control_frame_nonce(uint64_t counter);
// Encrypts under write_key and write_counter (used up before any crypto step);
// fills the last-frame copies. Empty with `error` set on failure.
[[nodiscard]] std::vector<uint8_t> encrypt_control_frame(ControlCipherState& cipher, std::span<const uint8_t> plaintext,
                                                         std::string& error);
// Decrypts one frame given its two length bytes and the N + 16 bytes after
// them; a length mismatch leaves read_counter alone, any later failure uses it up.
[[nodiscard]] std::optional<SecretBytes> decrypt_control_frame(ControlCipherState& cipher,
                                                               std::span<const uint8_t> length_bytes,
                                                               std::span<const uint8_t> sealed, std::string& error);
