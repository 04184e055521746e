#pragma once
// Helpers of the sources' log lines. Any thread.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/log.h"

// Hands the lines that the readers and decoders appended to a text to the log,
// when there are any.
inline void log_appended_text(const std::string& text) {
  if (text.empty()) return;
  log_line(text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
}

// position x 100 / max(1, total), fixed notation with two decimals.
inline std::string percent_text(uint64_t position, uint64_t total) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                static_cast<double>(position) * 100.0 / static_cast<double>(std::max<uint64_t>(1, total)));
  return text;
}
