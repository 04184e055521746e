#pragma once
// The two control-channel keys derived from the SRP session key with
// HKDF-SHA512 (salt "Control-Salt"), installed into the cipher state.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "control/hkp_client.h"
#include "control/secret_bytes.h"

// PRK = HMAC-SHA512(key = salt, message = input key material).
[[nodiscard]] SecretBytes hkdf_extract_sha512(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// The first 32 bytes of the first expand block; empty when HMAC fails.
[[nodiscard]] SecretBytes hkdf_sha512(std::span<const uint8_t> ikm, std::string_view salt, std::string_view info);
// Normal: write key from "Control-Write-Encryption-Key", read key from
// "Control-Read-Encryption-Key"; swapped exchanges them. Both counters restart
// at 0. True when both keys are 32 bytes long.
[[nodiscard]] bool install_control_cipher(ControlCipherState& cipher, std::span<const uint8_t> session_key,
                                          std::string& error, bool swapped);
