#pragma once
// SETUP1 and the event channel of a SETUP/RECORD call.
#include "session/setup_record_run.h"

// True when the next stage may run.
bool run_setup1_stage(SetupRecordRun& run);
