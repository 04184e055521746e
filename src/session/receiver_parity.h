#pragma once
// Receiver identity parity before SETUP1: SETUP1 names the receiver by its
// device id, which must agree with the one GET /info gave.
#include <string>

#include "net/receiver_records.h"
#include "session/setup_record_run.h"

// The bytes the receiver identity must agree on before SETUP1; error emptied on success.
[[nodiscard]] bool check_device_id_parity(const ReceiverRecord& receiver, std::string& error);
// Completes the run's checked receiver from GET /info and refuses the call
// unless the device ids agree; true when SETUP1 may follow.
bool check_receiver_identity(SetupRecordRun& run);
