#pragma once
// Fixed-point decimal text for report lines (always a decimal point).
#include <cstdio>
#include <string>

[[nodiscard]] inline std::string fixed_decimal_text(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}
