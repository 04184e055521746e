/*
 * Logs the worker's entry with its session id, then sets the global session id to 0 before it
 * lowers the playback-active flag.
 */
#include "playback/playback_worker.h"

#include <string>

#include "core/app_state.h"
#include "core/log.h"
#include "session/stop_request.h"

void playback_worker_main(const PlaybackWorkerArgs& args) {
  log_line("zeVAdez PLAYBACK_WORKER_ENTER: background thread alive; logging_policy=compile_time "
           "standard_runtime_log=vuZUVav.log crash_log=darevo_crash.log session_id=" +
           std::to_string(args.session_id));
  g_active_session_id.store(0);
  g_state.playback_active.exchange(false);
}
