#pragma once
// Where every SETUP/RECORD call starts: it chooses between the type-103
// contract probe and the sequence on the current session. The caller holds
// g_state.control_session_mutex for the whole call.
#include <string>

#include "control/stream_contract.h"
#include "net/receiver_records.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

// The type-103 contract probe when both probe switches are on and the stream
// is buffered, else setup_record_current_session.
[[nodiscard]] SetupRecordResult run_setup_record(ControlSession& session, const ReceiverRecord& receiver,
                                                 const StreamContract& contract, std::string& lines);
