#pragma once
// The second stretch of a recovery cycle: SETUP/RECORD and the gates before
// RTP. It returns false when it has ended the run: logged why, cleaned up
// locally and cleared the playback flags. Worker thread only.
#include "playback/worker/worker_cycle.h"
#include "playback/worker/worker_run.h"

// SETUP/RECORD with its retries and fallback, the state steps and the gates.
[[nodiscard]] bool setup_record_and_gate(WorkerRun& run, CycleRecords& cycle);
