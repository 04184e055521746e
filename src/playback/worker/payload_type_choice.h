#pragma once
// The RTP payload type of a session from the window's payload mode (0 auto,
// 96 or 106) and the PT106 lab flag, and the label the capture lines print.
// Pure functions, any thread.
#include <cstdint>

[[nodiscard]] const char* rtp_payload_mode_label(int32_t payload_mode);
[[nodiscard]] int32_t resolve_rtp_payload_type(int32_t payload_mode, bool pt106_lab);
