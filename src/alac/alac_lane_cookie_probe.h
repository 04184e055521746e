#pragma once
// The cookie and frame count that SETUP2 announces for the chosen lane, with
// a report line whose opening words tell the session which back end it is:
// "qoOWN_ALAC352_ENCODER" for the own encoder, "native Apple open-source ALAC"
// for the reference encoder. Native lanes get only the cookie the reference
// encoder itself vends (never a made-up one). Any thread; nothing logs.
#include <cstdint>
#include <string>
#include <vector>

#include "alac/alac_reference_codec.h"

struct AlacLaneCookieProbe {
  uint32_t frames_per_packet = 352;
  std::vector<uint8_t> magic_cookie;
  std::string report;
  bool cookie_present = false;
};

// 0 arguments mean 44100, 2, 352; the lane is clamped as the lane encoder does.
[[nodiscard]] AlacLaneCookieProbe probe_alac_lane_cookie(
    uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet, bool force_own, int64_t lane,
    const AlacReferenceCodec& codec = platform_alac_reference_codec());
