/*
 * Builds the shared application state and ties its two mutexes to the console log and the control
 * session.
 */
#include "playback/app_state.h"

#include "core/log.h"
#include "pipeline/latency_profile.h"

AppState::AppState()
    : compacted_log(init_compacted_log_store(kGuiConsoleBudgetBytes)),
      playback_control(0.1f, latency_profile_push_frames(2), latency_profile_file_prebuffer_frames(2)) {
  attach_console_store(settings_mutex, compacted_log);
  control_session.guard = &control_session_mutex;
}
