/*
 * Builds the result a call starts from, judges whether a finished one is complete and renders it
 * as text. The functions compute from their arguments alone, and the stages fill in ports, bodies
 * and status in between.
 */
#include "session/setup_record_result.h"

#include "alac/lane_mode.h"

SetupRecordResult init_setup_record_result() { return SetupRecordResult{}; }

SetupRecordResult setup_record_result_for(const StreamContract& contract) {
  SetupRecordResult r = init_setup_record_result();
  r.frames_per_packet = contract.frames_per_packet != 0 ? contract.frames_per_packet : 352;
  r.setup_stream_type = contract.setup_stream_type != 0 ? contract.setup_stream_type : 96;
  // Anything but 106 becomes 96, so a contract value of 103 gives 96, unlike the stream type
  // above, which keeps any non-zero value.
  r.rtp_payload_type = contract.rtp_payload_type == 106 ? 106 : 96;
  r.airplay_buffered_audio = is_buffered_stream(contract);
  r.t103_preroll_frames = contract.t103_preroll_frames;
  r.burst_rate_x1000 = contract.burst_rate_x1000 != 0 ? contract.burst_rate_x1000 : 3000;
  r.receiver_latency_frames = effective_latency_min(contract);
  r.force_own_alac352 = contract.force_own_alac352;
  r.alac_lane_mode = contract.alac_lane_mode;
  r.alac_backend = lane_backend_text(contract);
  return r;
}

bool is_setup_record_proof_complete(const SetupRecordResult& result) {
  // Exactly 200 is required here, while the SETUP2 stage takes 200 to 299; a RECORD answered with
  // 204 is not complete.
  return result.record_status == 200 && result.event_port != 0 && result.data_port != 0 && result.control_port != 0;
}

std::string format_setup_record_result(const SetupRecordResult& r) {
  return "record_status=" + std::to_string(r.record_status) + " setup1_eventPort=" + std::to_string(r.event_port) +
         " setup2_dataPort=" + std::to_string(r.data_port) + " setup2_controlPort=" + std::to_string(r.control_port) +
         " setup2_timingPort=" + std::to_string(r.timing_port) + " setup2_timingPort_optional_for_type96=true";
}

std::string lane_backend_text(const StreamContract& contract) {
  if (!contract.alac_backend.empty()) return contract.alac_backend;
  return alac_lane_mode_policy_name(contract.alac_lane_mode);
}
