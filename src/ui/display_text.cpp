/*
 * Validates first, so text that is already valid costs one copy and no conversion.
 */
#include "ui/display_text.h"

#include <glib.h>

std::string make_display_text(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}
