// Binding the stream handle once the gate has passed.
#include "pipeline/stream_handle_move.h"
#include "session/rtp_start.h"

#include "core/text.h"
#include "session/rtp_start_gate.h"

void start_streaming_live_owned(ControlSession& session, const SetupRecordResult& result, std::string& lines,
                                StreamHandle& target) {
  std::optional<RtpStartSettings> settings = open_rtp_start_gate(session, result, lines);
  // The gate has already appended its reason, and `target` has not been touched yet.
  if (!settings) return;
  // The handle is bound and reported as a local first; `target` receives it only when complete.
  StreamHandle local;
  bind_stream_handle_session(local, settings->data, settings->control);
  const int32_t payload_type = settings->data.payload_type;
  lines += "zeVAdez ALAC_LANE_STREAM_HANDLE_BOUND: mode_index=" + std::to_string(settings->data.lane_mode) +
           " mode=" + settings->alac_backend + " gui_authority=true env_override_applied=false rtp_payload_type=" +
           std::to_string(payload_type) + " pt106_probe=" + bool_text(payload_type == 106) + "\n";
  // Must be read before the move below, while `local` still holds the stream's state.
  lines += format_chain_version_proof(snapshot_stream_chain_proof(local));
  lines += "zeVAdez STREAM_HANDLE_FROM_REAL_SETUP2_RECORD: start_preflight_pending_until_first_alac_packet_and_send=true "
           "final_m1_m10_proof_written_at_close=true\n";
  move_construct_stream_handle(target, local);
  destroy_stream_handle(local);
  // Set after the move, so the session points at the handle that lives on, not at the local.
  // `target` must keep its address while the session holds this pointer.
  session.control_socket_borrower = &target;
}
