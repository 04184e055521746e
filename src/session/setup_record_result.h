#pragma once
// What SETUP1, SETUP2 and RECORD gave back for one stream contract. A plain
// value; it never holds the stream key, and the SETUP2 body it keeps (which
// carries the key) is wiped when freed.
#include <cstdint>
#include <string>
#include <vector>

#include "control/stream_contract.h"

struct SetupRecordResult {
  uint16_t event_port = 0;
  std::vector<uint8_t> setup1_request_body;
  std::vector<uint8_t> setup1_response_body;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
  std::vector<uint8_t> setup2_request_body;  // as sent, the stream key replaced by its fingerprint
  std::vector<uint8_t> setup2_response_body;
  uint16_t record_status = 0;
  uint16_t first_rtp_seq = 0;
  uint32_t first_rtp_timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t frames_per_packet = 352;
  uint32_t setup_stream_type = 96;
  uint8_t rtp_payload_type = 96;
  bool airplay_buffered_audio = false;
  uint32_t t103_preroll_frames = 0;
  uint32_t burst_rate_x1000 = 3000;
  uint32_t receiver_latency_frames = 22050;  // the latencyMin SETUP2 announced
  bool force_own_alac352 = false;
  uint32_t alac_lane_mode = 0;
  std::string alac_backend;
  // The first request of the sequence that failed at the receiver: its method
  // ("SETUP", "RECORD") and the status it was answered with, 0 when no answer
  // came; empty when none did.
  std::string failed_request;
  uint16_t failed_status = 0;
};

[[nodiscard]] SetupRecordResult init_setup_record_result();
// A result with every stream parameter taken from the contract (zeros mapped
// to their defaults) and nothing yet from the receiver.
[[nodiscard]] SetupRecordResult setup_record_result_for(const StreamContract& contract);
// RECORD 200 and non-zero eventPort, dataPort and controlPort; timingPort is free.
[[nodiscard]] bool is_setup_record_proof_complete(const SetupRecordResult& result);
// "record_status=.. setup1_eventPort=.. setup2_dataPort=.. setup2_controlPort=..
// setup2_timingPort=.. setup2_timingPort_optional_for_type96=true".
[[nodiscard]] std::string format_setup_record_result(const SetupRecordResult& result);
// The ALAC back-end text a session reports: the contract's own text, else the
// policy name of its lane mode.
[[nodiscard]] std::string lane_backend_text(const StreamContract& contract);
