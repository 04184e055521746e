#pragma once
// GTK refuses text that is not valid UTF-8 (and drops it silently), while file
// names, device names, receiver names and cut log lines may be any bytes. Every
// text handed to a widget goes through this one helper first.
#include <string>
#include <string_view>

// The text with each invalid byte sequence replaced by U+FFFD; valid text unchanged.
[[nodiscard]] std::string make_display_text(std::string_view text);
