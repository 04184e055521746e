#pragma once
// The running stretch of one recovery cycle: stream start, the session
// threads, the source on the worker thread and the stop sequence. Worker thread.
#include "playback/worker/worker_cycle.h"
#include "playback/worker/worker_run.h"
#include "playback/worker/worker_session.h"

[[nodiscard]] SessionEnd run_stream_session(WorkerRun& run, CycleRecords& cycle);
