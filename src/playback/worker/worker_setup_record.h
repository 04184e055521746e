#pragma once
// The second stretch of a recovery cycle: SETUP/RECORD and the gates before
// RTP. When it ends the run it has logged why and cleaned up locally; the
// worker then clears the playback flags. Worker thread only.
#include "playback/worker/worker_cycle.h"
#include "playback/worker/worker_run.h"

enum class SetupEnd {
  Ready,     // the stream may start
  EndRun,    // the run has ended
  NotReady,  // a rebuild's receiver did not set the stream up; its connection is closed
};
// SETUP/RECORD with its retries (a first connect's) and fallback, the state
// steps and the gates.
[[nodiscard]] SetupEnd setup_record_and_gate(WorkerRun& run, CycleRecords& cycle);
