#pragma once
// The SETUP/RECORD sequence on a paired control session: SETUP1 with the event
// channel, SETUP2, RECORD, the first time-sync packet and the retransmit
// listener. Never retries on the same connection: a failure returns the result
// as far as it got, and recovery is the caller's. The caller holds
// g_state.control_session_mutex for the whole call; every line goes to `lines`
// and one verdict line ends every call, exceptions included.
#include <string>

#include "net/receiver_records.h"
#include "session/control_session.h"
#include "control/stream_contract.h"

// The type-103 contract probe when both probe switches are on and the stream
// is buffered, else setup_record_current_session.
[[nodiscard]] SetupRecordResult run_setup_record(ControlSession& session, const ReceiverRecord& receiver,
                                                 const StreamContract& contract, std::string& lines);
[[nodiscard]] SetupRecordResult setup_record_current_session(ControlSession& session, const ReceiverRecord& receiver,
                                                             const StreamContract& contract, std::string& lines);
// The bytes the receiver identity must agree on before SETUP1; error emptied on success.
[[nodiscard]] bool check_device_id_parity(const ReceiverRecord& receiver, std::string& error);
// A reading of the SETUP1 property list's layout for the diagnostic line.
[[nodiscard]] std::string check_setup1_bplist(const std::vector<uint8_t>& body, uint16_t timing_port);
