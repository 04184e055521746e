/*
 * Converts between lists of typed values and the flat byte form, splitting long values on the way
 * out and joining them on the way in.
 */
#include "control/tlv8.h"

#include <algorithm>

const char* tlv8_error_name(uint8_t value) {
  switch (value) {
    case tlv8_error::kUnknown: return "unknown error";
    case tlv8_error::kAuthentication: return "authentication";
    case tlv8_error::kBackoff: return "back-off";
    case tlv8_error::kMaxPeers: return "too many peers";
    case tlv8_error::kMaxTries: return "too many attempts";
    case tlv8_error::kUnavailable: return "unavailable";
    case tlv8_error::kBusy: return "busy";
    default: return "unlisted";
  }
}

std::vector<uint8_t> encode_tlv8(const std::vector<Tlv8Item>& items) {
  std::vector<uint8_t> out;
  for (const auto& [type, value] : items) {
    size_t offset = 0;
    // The body runs at least once, so an empty value still yields an item of length 0. A 300-byte
    // value becomes fragments of 255 and 45; one of exactly 255 stays a single fragment.
    do {
      const size_t length = std::min<size_t>(255, value.size() - offset);
      out.push_back(type);
      out.push_back(static_cast<uint8_t>(length));
      out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(offset),
                 value.begin() + static_cast<std::ptrdiff_t>(offset + length));
      offset += length;
    } while (offset < value.size());
  }
  return out;
}

Tlv8Map decode_tlv8(std::span<const uint8_t> body) {
  Tlv8Map items;
  size_t offset = 0;
  // offset never passes the end, so this unsigned subtraction cannot wrap.
  while (body.size() - offset >= 2) {
    const uint8_t type = body[offset];
    const size_t length = body[offset + 1];
    offset += 2;
    if (body.size() - offset < length) break;
    // Creates the entry even for length 0, so a present but empty item differs from an absent one.
    auto& value = items[type];
    value.insert(value.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                 body.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  return items;
}
