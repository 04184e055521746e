/*
 * Settles a session's payload type and its label: 0 leaves the choice to the lab flag, other modes
 * pass through normalize_rtp_payload_type first.
 */
#include "playback/worker/payload_type_choice.h"

#include "rtp/rtp_epoch.h"

const char* rtp_payload_mode_label(int32_t payload_mode) {
  if (payload_mode == 0) return "auto";
  return normalize_rtp_payload_type(payload_mode) == 106 ? "pt106_lab_candidate" : "pt96_proven";
}

int32_t resolve_rtp_payload_type(int32_t payload_mode, bool pt106_lab) {
  if (payload_mode != 0) return normalize_rtp_payload_type(payload_mode);
  return pt106_lab ? 106 : 96;
}
