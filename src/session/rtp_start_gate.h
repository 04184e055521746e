#pragma once
// The RTP start gate: a completed SETUP2/RECORD becomes a stream only on
// complete proof (RECORD 200, a data port, the key and IV proof M3 and the
// first time-sync proof M4) and with a destination address. A refusal writes
// why and starts nothing. The caller holds g_state.control_session_mutex.
#include <optional>
#include <string>

#include "pipeline/stream_binding.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

// What the stream handle is bound with; its key copy wipes itself when it goes.
struct RtpStartSettings {
  StreamDataPathSettings data;
  StreamControlSettings control;
  std::string alac_backend;
};

// The settings when the gate passes (the retransmit cache is emptied then);
// none, with the refusal lines appended, otherwise.
[[nodiscard]] std::optional<RtpStartSettings> open_rtp_start_gate(ControlSession& session,
                                                                  const SetupRecordResult& result, std::string& lines);
