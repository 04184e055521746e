/*
 * Keeps just the hex digits of a text and regroups them, so "a1-b2-c3-d4-e5-f6" becomes
 * "A1:B2:C3:D4:E5:F6"; any other digit count gives an empty text.
 */
#include "net/info_device_id.h"

#include <cctype>

std::string normalize_info_device_id(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (digits.size() != 12) return {};
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out.push_back(':');
    out.append(digits, i, 2);
  }
  return out;
}
