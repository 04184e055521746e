#pragma once
#include <cstdint>

// The ALAC back-end lane chosen in the window.
enum class AlacLaneMode : int32_t {
  AutoNativeAppleOnly = 0,          // "auto_native_apple_ONLY"
  NativeAppleReferenceDecodeGate = 1,  // "native_apple_reference_decode_gate"
  QoownSafeEscapeProduction = 2,    // "qoown_safe_escape_production"
  QoownAg0GatedHybrid = 3,          // "qoown_ag0_gated_HYBRID_send_native_fallback"
  OracleLmqGold = 4,                // "daZOREzid_OracleLMQGold"
};
