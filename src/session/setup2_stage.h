#pragma once
// SETUP2 of a SETUP/RECORD call: the stream key, the connection id and the
// receiver's ports.
#include "session/setup_record_run.h"

// True when the next stage may run.
bool run_setup2_stage(SetupRecordRun& run);
