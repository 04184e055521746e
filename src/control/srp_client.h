#pragma once
// Client side of the SRP-6a exchange of transient pair-setup: 3072-bit group,
// g = 5, SHA-512, user "Pair-Setup". One pure function; no state between calls.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/secret_bytes.h"

inline constexpr size_t kSrpGroupBytes = 384;

struct SrpClientProof {
  std::vector<uint8_t> public_key;             // PAD(A), 384 bytes
  std::vector<uint8_t> client_proof;           // M1, 64 bytes
  std::vector<uint8_t> expected_server_proof;  // M2 that the receiver must send, 64 bytes
  SecretBytes session_key;                     // K, 64 bytes
  bool ok = false;                             // when false no other field may be used
};

// Draws a fresh client secret from the big-number library's generator.
[[nodiscard]] SrpClientProof compute_srp_client_proof(std::string_view pin, std::span<const uint8_t> salt,
                                                      std::span<const uint8_t> server_public_key, std::string& error);
// As above with the client secret given (big-endian); for known-answer checks.
[[nodiscard]] SrpClientProof compute_srp_client_proof_with_secret(std::string_view pin, std::span<const uint8_t> salt,
                                                                  std::span<const uint8_t> server_public_key,
                                                                  std::span<const uint8_t> client_secret,
                                                                  std::string& error);

[[nodiscard]] std::vector<uint8_t> sha512_of_parts(std::initializer_list<std::span<const uint8_t>> parts);
[[nodiscard]] std::span<const uint8_t> bytes_from_cstring(const char* text);
