#pragma once
// The first stretch of a recovery cycle: connect and pair with retries and
// the lane guard, and how a run ends its control session before RTP. A
// stretch that returns false has ended the run: it has logged why, cleaned up
// locally and cleared the playback flags. Worker thread only.
#include <cstdint>

#include "playback/worker/worker_cycle.h"
#include "playback/worker/worker_run.h"

// Cycle head, connect and pair with retries, contract and lane guard.
[[nodiscard]] bool prepare_and_connect(WorkerRun& run, CycleRecords& cycle);
// In a rebuild, after the paired receiver did not set the stream up (its
// cause in cycle.last_failure, its connection closed): counts the failed
// attempt and, while the rebuild's minute allows, connects and pairs again
// after the pause; false when that ended the run (with the line that says
// what the receiver last said) or a stop came.
[[nodiscard]] bool reconnect_after_refused_set_up(WorkerRun& run, CycleRecords& cycle);
// The control-session side of ending a run before RTP: TEARDOWN (when asked)
// and the local close of sockets and service threads, under the mutex.
void end_control_session(bool send_teardown);
// Sleeps in slices so that a process-wide stop cuts the pause short.
void pause_unless_stopped(uint64_t milliseconds);
