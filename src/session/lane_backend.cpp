#include "session/lane_backend.h"

#include <array>

#include "session/stream_contract.h"

std::string lane_backend_text(const StreamContract& contract) {
  if (!contract.alac_backend.empty()) return contract.alac_backend;
  static constexpr std::array<const char*, 5> kPolicyNames = {
      "auto_native_apple_ONLY", "native_apple_reference_decode_gate", "qoown_safe_escape_production",
      "qoown_ag0_gated_HYBRID_send_native_fallback", "daZOREzid_OracleLMQGold"};
  return kPolicyNames[contract.alac_lane_mode < kPolicyNames.size() ? contract.alac_lane_mode : 0];
}
