#pragma once
// RECORD of a SETUP/RECORD call, the first time-sync packet and the
// retransmit listener.
#include "session/setup_record_run.h"

// True when the next stage may run.
bool run_record_stage(SetupRecordRun& run);
