/*
 * Turns libplist trees into bytes, bytes into trees, and loosely typed nodes into text or numbers.
 * parse_binary_plist yields the owning tree, and the lookups then read nodes that belong to it, so
 * the tree must outlive the nodes taken from it. The two value readers accept both strings and
 * unsigned integers, and leave the output untouched when they refuse.
 */
#include "control/plist_values.h"

#include <cerrno>
#include <cstdlib>

std::vector<uint8_t> plist_to_binary_bytes(plist_t root) {
  char* buffer = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &buffer, &length);
  // The bytes are copied out because buffer belongs to libplist and is released before returning.
  std::vector<uint8_t> out;
  if (buffer != nullptr) out.assign(buffer, buffer + length);
  plist_to_bin_free(buffer);
  return out;
}

PlistTree parse_binary_plist(std::span<const uint8_t> body, std::string& error) {
  plist_t root = nullptr;
  if (!body.empty())
    plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  if (root == nullptr) error = "libplist failed to parse binary plist; body_len=" + std::to_string(body.size());
  return PlistTree(root);
}

bool is_plist_dict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }

plist_t first_stream_dict(plist_t dict) {
  plist_t streams = plist_dict_get_item(dict, "streams");
  if (streams == nullptr || plist_get_node_type(streams) != PLIST_ARRAY || plist_array_get_size(streams) == 0)
    return dict;
  plist_t first = plist_array_get_item(streams, 0);
  return is_plist_dict(first) ? first : dict;
}

bool plist_value_text(plist_t dict, const char* key, std::string& text) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return false;
  if (plist_get_node_type(node) == PLIST_STRING) {
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (value == nullptr) return false;
    // The length comes from libplist, so a zero byte inside the string does not cut the text
    // short.
    text.assign(value, length);
    return true;
  }
  uint64_t number = 0;
  if (plist_get_node_type(node) != PLIST_UINT) return false;
  plist_get_uint_val(node, &number);
  text = std::to_string(number);
  return true;
}

bool plist_value_uint(plist_t node, uint64_t& value) {
  if (node == nullptr) return false;
  if (plist_get_node_type(node) == PLIST_UINT) {
    plist_get_uint_val(node, &value);
    return true;
  }
  if (plist_get_node_type(node) != PLIST_STRING) return false;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return false;
  const std::string copy(text, length);  // the node's text need not end where the value does
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
  // number. "44100 Hz" gives 44100; "abc" leaves end at the start and is refused;
  // "18446744073709551616" is one too large, sets ERANGE and is refused.
  errno = 0;
  const unsigned long long parsed = std::strtoull(copy.c_str(), &end, 10);
  if (end == copy.c_str() || errno == ERANGE) return false;
  value = parsed;
  return true;
}
