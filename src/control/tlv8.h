#pragma once
// TLV8 items of the pair-setup bodies: type byte, length byte, value; values
// longer than 255 bytes travel as consecutive fragments of one type.
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

using Tlv8Item = std::pair<uint8_t, std::vector<uint8_t>>;
using Tlv8Map = std::map<uint8_t, std::vector<uint8_t>>;

namespace tlv8_type {
inline constexpr uint8_t kMethod = 0;
inline constexpr uint8_t kSalt = 2;
inline constexpr uint8_t kPublicKey = 3;
inline constexpr uint8_t kProof = 4;
inline constexpr uint8_t kState = 6;
inline constexpr uint8_t kError = 7;
inline constexpr uint8_t kFlags = 0x13;
}  // namespace tlv8_type

// Values of the error item (type 7) a receiver answers instead of a step.
namespace tlv8_error {
inline constexpr uint8_t kUnknown = 1;
inline constexpr uint8_t kAuthentication = 2;  // the proof did not match: a wrong PIN
inline constexpr uint8_t kBackoff = 3;         // asked to wait before trying again
inline constexpr uint8_t kMaxPeers = 4;
inline constexpr uint8_t kMaxTries = 5;        // too many attempts for now
inline constexpr uint8_t kUnavailable = 6;
inline constexpr uint8_t kBusy = 7;            // pairing with another sender
}  // namespace tlv8_error

// What an error value says, in a few plain words ("busy", "too many attempts");
// "unlisted" for a value outside the list above.
[[nodiscard]] const char* tlv8_error_name(uint8_t value);

[[nodiscard]] std::vector<uint8_t> encode_tlv8(const std::vector<Tlv8Item>& items);
// Values of repeated types are joined in arrival order; a truncated last item
// and a single trailing byte are dropped.
[[nodiscard]] Tlv8Map decode_tlv8(std::span<const uint8_t> body);
