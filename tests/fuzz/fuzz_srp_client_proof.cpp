// The receiver's half of pair-setup M2 as the SRP client takes it: the salt
// and the server public key B of a decoded TLV8 body, of any length and value
// (zero, a multiple of N, wider than the group). The client secret is fixed so
// that an input always takes the same path. Every proof either fails with a
// reason or has the sizes the M3 writer relies on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "control/srp_client.h"
#include "control/tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tlv8Map m2 = decode_tlv8(std::span<const uint8_t>(data, size));
  const auto salt = m2.find(tlv8_type::kSalt);
  const auto server_key = m2.find(tlv8_type::kPublicKey);
  if (salt == m2.end() || server_key == m2.end()) return 0;
  std::array<uint8_t, 32> secret{};
  secret.fill(0x5a);
  std::string error;
  const SrpClientProof proof =
      compute_srp_client_proof_with_secret("3939", salt->second, server_key->second, secret, error);
  if (!proof.ok) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (proof.public_key.size() != kSrpGroupBytes || proof.client_proof.size() != 64 ||
      proof.expected_server_proof.size() != 64 || proof.session_key.size() != 64) {
    __builtin_trap();
  }
  return 0;
}
