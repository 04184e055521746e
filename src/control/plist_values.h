#pragma once
// The property-list helpers shared by the GET /info and SETUP readers and the
// SETUP2 writer (libplist trees, always owned by a PlistTree).
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistTree = std::unique_ptr<void, PlistFree>;

// libplist's binary serialisation; empty when it returns nothing.
[[nodiscard]] std::vector<uint8_t> plist_to_binary_bytes(plist_t root);
// A tree, or none with "libplist failed to parse binary plist; body_len=<n>".
[[nodiscard]] PlistTree parse_binary_plist(std::span<const uint8_t> body, std::string& error);
[[nodiscard]] bool is_plist_dict(plist_t node);
// The first element of "streams" when that is a non-empty array whose first
// element is a dictionary; otherwise the dictionary itself.
[[nodiscard]] plist_t first_stream_dict(plist_t dict);
// A string value as it stands or an unsigned integer in decimal; false (text
// untouched) for a missing key or any other type.
[[nodiscard]] bool plist_value_text(plist_t dict, const char* key, std::string& text);
// An unsigned integer, or a string read as a decimal number (leading blanks and
// a sign accepted, trailing characters ignored); false otherwise.
[[nodiscard]] bool plist_value_uint(plist_t node, uint64_t& value);
