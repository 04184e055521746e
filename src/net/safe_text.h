#pragma once
// Texts that came from the network (DNS names, TXT keys and values) reach log
// lines and the window. Control bytes are escaped before that, so no device on
// the network can start a forged log line or hide text. Stateless; any thread.
#include <string>
#include <string_view>

// Every byte below 0x20, 0x7f and the backslash become "\xNN" (the backslash
// too, so an escape in the output is never ambiguous); other bytes unchanged.
[[nodiscard]] std::string escape_control_bytes(std::string_view text);
