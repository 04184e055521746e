/*
 * The contract's own text wins whenever it is non-empty; otherwise the lane mode decides.
 */
#include "session/lane_backend.h"

#include "alac/lane_mode.h"
#include "control/stream_contract.h"

std::string lane_backend_text(const StreamContract& contract) {
  if (!contract.alac_backend.empty()) return contract.alac_backend;
  return alac_lane_mode_policy_name(contract.alac_lane_mode);
}
