#pragma once
// The playback worker: one run carries one Play request from the capture of
// the settings through connect, SETUP/RECORD, streaming, recovery rebuilds
// and the final reports. Runs on the worker thread that Play starts; the
// caller owns the arguments and destroys them after the run returns.
#include "playback/worker/worker_settings.h"

// Never throws; on every exit the process-wide playback-active flag is cleared
// and the active session id is 0, so the next Play is accepted.
void playback_worker_main(const PlaybackWorkerArgs& args);
