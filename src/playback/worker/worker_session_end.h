#pragma once
// The end of a session that has run: how it ended, and what follows (a
// rebuild in the next cycle, or the final reports). Worker thread.
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"
#include "playback/worker/worker_cycle.h"
#include "playback/worker/worker_run.h"
#include "playback/worker/worker_session.h"

// How the session ended, decided once after every thread is joined. A stop
// wins over a rebuild request; a stop that a failure raised (fault_stop: a
// session thread's fault, an aborted step) ends the session as a fault, never
// as the user's stop.
enum class EndKind { UserStop, Fault, Recovery, NaturalEnd };
[[nodiscard]] EndKind decide_end_kind(bool stop_requested, bool fault_stop, bool recovery_requested);
// Stops the session that has run (threads already joined) and ends it.
[[nodiscard]] SessionEnd end_stream_session(WorkerRun& run, CycleRecords& cycle, StreamHandle& handle,
                                            SourceReservoir& reservoir, SessionFlags& flags);
