#pragma once
// The SETUP/RECORD sequence on a paired control session: SETUP1 with the event
// channel, SETUP2, RECORD, the first time-sync packet and the retransmit
// listener. Never retries on the same connection: a failure returns the result
// as far as it got, and recovery is the caller's. The caller holds
// g_state.control_session_mutex for the whole call; every line goes to `lines`
// and one verdict line ends every call, exceptions included.
#include <string>

#include "control/stream_contract.h"
#include "net/receiver_records.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

[[nodiscard]] SetupRecordResult setup_record_current_session(ControlSession& session, const ReceiverRecord& receiver,
                                                             const StreamContract& contract, std::string& lines);
