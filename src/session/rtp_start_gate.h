#pragma once
// The RTP start gate: a completed SETUP2/RECORD becomes a stream only on
// complete proof (RECORD 200, a data port, the key and IV proof M3 and the
// first time-sync proof M4) and with a destination address. What passes is
// the binding of the stream handle; a refusal writes why and starts nothing.
// The caller holds g_state.control_session_mutex.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/transport_chain_proof.h"
#include "rtp/rtp_epoch.h"
#include "session/control_session.h"
#include "session/stream_contract.h"

// Everything the stream handle is bound with, in the order the binding takes it.
struct StreamBinding {
  std::string destination_address;
  uint16_t data_port = 0;
  RtpEpoch epoch;
  std::array<uint8_t, 32> stream_key{};  // wiped when the binding goes
  TransportChainProof proof;
  uint32_t frames_per_packet = 352;
  std::string control_destination;
  uint16_t receiver_control_port = 0;
  uint16_t local_control_port = 0;
  int control_socket = -1;  // the session's, shared: closed by the session after the stream
  bool force_own_alac352 = false;
  uint32_t alac_lane_mode = 0;
  uint32_t setup_stream_type = 96;
  uint32_t t103_preroll_frames = 0;
  uint32_t burst_rate_x1000 = 3000;
  uint8_t rtp_payload_type = 96;
  std::string alac_backend;
  ~StreamBinding();
};

// The binding when the gate passes (the retransmit cache is emptied then);
// none with the refusal lines appended otherwise.
[[nodiscard]] std::optional<StreamBinding> open_rtp_start_gate(ControlSession& session,
                                                               const SetupRecordResult& result, std::string& lines);
