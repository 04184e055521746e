#pragma once
// Transient pair-setup: M1..M4 as the bodies of two plain POST /pair-setup
// requests, SRP-6a keyed by the transient PIN, then the control keys. Runs on
// the caller's thread under the control session's mutex; writes its lines to
// the caller's transcript only and never throws for protocol failures.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/hkp_client.h"

// Trimmed; an empty result becomes kDefaultTransientPin.
[[nodiscard]] std::string transient_pin_or_default(std::string_view pin);
// The PIN as lines may show it: the default PIN as it is, any other as
// "non_default". Nothing derived from another PIN is shown: four digits hash
// back in 10,000 tries.
[[nodiscard]] std::string loggable_pin(std::string_view pin);
// 00 01 00 06 01 01 13 04 10 00 00 00: method 0, state 1, transient flag.
[[nodiscard]] std::vector<uint8_t> build_pair_setup_m1();
// True only when M1..M4 succeeded, the receiver proved the key and the
// control cipher is installed; otherwise false with bootstrap.last_error set.
[[nodiscard]] bool run_transient_pair_setup(HkpClient& client, std::string_view pin, std::string& transcript);
// ZEVADEZ_RTSP_CIPHER_DIRECTION asks for swapped keys ("swap", "swapped",
// "reverse", "reversed", any letter case).
[[nodiscard]] bool cipher_swap_requested();
