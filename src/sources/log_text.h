#pragma once
// Hands the lines that the readers and decoders appended to a text to the log,
// when there are any. Any thread.
#include <string>

#include "core/log.h"

inline void log_appended_text(const std::string& text) {
  if (text.empty()) return;
  log_line(text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
}
