#pragma once
// The first stretch of a worker run: machine resets, the settings captured at
// Play, the source policy, the IP family preflight, the receiver choice and
// the optional whole-file decode. Worker thread only.
#include "playback/worker/worker_run.h"

void reset_worker_machines(WorkerRun& run);
void capture_play_settings(WorkerRun& run);
void apply_source_policy(WorkerRun& run);
void decide_ip_family(WorkerRun& run);
// False, after a line that names the cause, when the session's source cannot
// start (no file, a file that cannot be opened, no sound server): the run ends
// before anything is scanned or connected.
[[nodiscard]] bool check_session_source(WorkerRun& run);
// False after the scan hint (no receiver address), or after the line that says
// the typed text names no receiver: the run ends, no traffic.
[[nodiscard]] bool resolve_session_receiver(WorkerRun& run);
// False when the opt-in decode ran and gave nothing: the run ends.
[[nodiscard]] bool run_optional_file_predecode(WorkerRun& run);
// Starts the whole-file decode of the first session's file source, so that
// it runs while the worker connects; nothing for other sources, for files the
// realtime block pump plays, or when the opt-in decode already handed its
// result in.
void start_first_session_file_decode(WorkerRun& run);
