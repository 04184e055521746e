#include "playback/worker/playback_worker.h"

#include <exception>
#include <string>

#include "core/fault_handlers.h"
#include "core/log.h"
#include "playback/worker/active_stream_publication.h"
#include "playback/app_state.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/restart_budget.h"
#include "playback/stop_request.h"
#include "playback/worker/worker_connect.h"
#include "playback/worker/worker_lines.h"
#include "playback/worker/worker_setup_record.h"
#include "playback/worker/worker_start.h"
#include "playback/worker/worker_stream.h"
#include "rtp/rtx_cache_global.h"

namespace {

enum class RunEnd { CommonExit, Direct };

// Connect, pair and set the stream up. In a rebuild, a receiver that is back
// but does not set the stream up yet is tried again within the rebuild's
// minute, the whole way from finding it again.
bool connect_and_set_up(WorkerRun& run, CycleRecords& cycle) {
  if (!prepare_and_connect(run, cycle)) return false;
  for (;;) {
    switch (setup_record_and_gate(run, cycle)) {
      case SetupEnd::Ready: return true;
      case SetupEnd::EndRun: return false;
      case SetupEnd::NotReady: break;
    }
    if (!reconnect_after_refused_set_up(run, cycle)) return false;
  }
}

RunEnd run_worker_body(WorkerRun& run) {
  capture_play_settings(run);
  apply_source_policy(run);
  decide_ip_family(run);
  if (!check_session_source(run)) return RunEnd::Direct;
  if (!resolve_session_receiver(run)) return RunEnd::Direct;
  if (!run_optional_file_predecode(run)) return RunEnd::Direct;
  start_first_session_file_decode(run);
  RestartBudget budget = restart_budget_at_play();
  for (uint32_t cycle_number = 0; !g_state.stop.load(); ++cycle_number) {
    CycleRecords cycle;
    cycle.cycle = cycle_number;
    if (!connect_and_set_up(run, cycle)) return RunEnd::Direct;
    switch (run_stream_session(run, cycle)) {
      case SessionEnd::EndRun: return RunEnd::Direct;
      case SessionEnd::Finished: return RunEnd::CommonExit;
      case SessionEnd::Restart: break;
    }
    if (!take_restart(budget, cycle.streamed_healthily_ns)) break;
  }
  if (!g_state.stop.load()) {
    log_line("zeVAdez NET_RECOVERY_MAX_RESTARTS_EXHAUSTED_OR_NO_TERMINAL_STATE: max_restarts=3 restarts_in_a_row=" +
             std::to_string(budget.restarts_in_a_row) +
             " file_resume_frame=" + std::to_string(run.file_resume.frame.load()));
    // The session that just ended is the one past the restarts in a row.
    log_plain_line(plain_dropped_in_a_row_line(worker_endpoint_text(run.receiver, run.settings.prefer_ipv6),
                                         budget.restarts_in_a_row + 1));
  }
  return RunEnd::CommonExit;
}

// Every exit of the worker, once its sessions' threads are joined: the log
// records the end, whatever ended the run (a stop during the connect leaves
// no other line); the retransmit cache's memory, kept across the Play's
// rebuilds, goes back to the system, and the next Play is accepted afterwards.
// The console keeps the end out of view: the person reads the run's own lines.
void end_worker_run(uint64_t session_id) {
  log_diagnostic_line("duVUrav PLAYBACK_WORKER_END: session_id=" + std::to_string(session_id) + " " +
                      format_stop_snapshot());
  release_rtx_cache_storage();
  g_active_session_id.store(0);
  g_state.playback_active.exchange(false);
}

}  // namespace

void playback_worker_main(const PlaybackWorkerArgs& args) {
  WorkerRun run(args);
  reset_worker_machines(run);
  try {
    if (run_worker_body(run) == RunEnd::Direct) {
      end_worker_run(args.session_id);
      return;
    }
  } catch (const std::exception& e) {
    request_stop(StopSource::PlaybackWorkerFault, "playback_cpp_exception");
    set_session_health_faulted(run.health, e.what());
    log_line(std::string("zeVAdez PLAYBACK_CPP_EXCEPTION: ") + e.what() + " " + format_stop_snapshot());
    end_control_session(false);
  } catch (...) {
    request_stop(StopSource::PlaybackWorkerFault, "playback_cpp_or_seh_exception");
    set_session_health_faulted(run.health, "unknown Kpp/SEH exception");
    report_fault_line("zeVAdez PLAYBACK_CPP_OR_SEH_EXCEPTION: unknown exception caught; app_kept_alive=true "
                      "worker_aborted=true " + format_stop_snapshot());
    end_control_session(false);
  }
  (void)clear_active_stream_handle(args.session_id, "playback_worker_exit");
  end_worker_run(args.session_id);
}
