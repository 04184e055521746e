/*
 * Runs the loops of the stop-watch and pump threads and ends a session's four threads in a fixed
 * order. A process-wide stop reaches the pump through session_stop: the watch copies g_state.stop
 * into it, and both pump paths are handed that flag. The contexts hold references, so each thread
 * has to be joined before the records behind them go.
 */
#include "playback/worker/session_threads.h"

#include <chrono>

#include "core/log.h"
#include "pipeline/source_stage_bridge.h"
#include "platform/process_signals.h"
#include "playback/app_state.h"
#include "playback/health/session_thread_fault.h"
#include "playback/stop_request.h"
#include "sources/buffered_file_pump_handle.h"

void stop_watch_thread(StopWatchContext context) {
  const ThreadFaultStack fault_stack;
  // watch_stop ends this loop alone and leaves session_stop as it was, so the watch can be retired
  // without stopping the session.
  while (!context.session_stop.load() && !context.watch_stop.load()) {
    if (g_state.stop.load()) {
      context.session_stop.store(true);
      return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
}

void pump_thread_main(PumpThreadContext context) {
  const ThreadFaultStack fault_stack;
  static constexpr SessionThreadFaultTexts kFault{"zeVAdez PUMP_THREAD_EXCEPTION: ", "pump_thread_exception",
                                                  "zeVAdez PUMP_THREAD_UNKNOWN_EXCEPTION",
                                                  "pump_thread_unknown_exception"};
  (void)run_session_thread_body(
      [&context] {
        log_line(std::string("duVUrav WIN015C11_PUMP_THREAD_ENTER: graph_mode=") +
                 (context.type103 ? "type103_buffered" : "global_graph_governed_hanoi_ddr_prime_active"));
        if (context.type103) {
          // The resume frame goes in twice: its value as loaded here, and the atomic itself by
          // pointer.
          run_direct_buffered_file_pump(context.audio_file_path, context.stream, context.reservoir, context.plan,
                                        context.session_stop, context.file_resume_frame.load(),
                                        &context.file_resume_frame, context.file_decode_ahead);
        } else {
          log_line("duVUrav WIN015C11_SOURCE_STAGING_BRIDGE: source_paths_fill_reservoir_only=true "
                   "bridge_never_encodes=true bridge_never_emits_rtp=true graph_owned_ddr_will_pull_352=true");
          run_graph_source_stage_bridge(context.reservoir, context.stream,
                                        static_cast<uint32_t>(context.bridge_egress_frames),
                                        context.effective_prebuffer_frames, context.session_stop);
        }
        log_line("zeVAdez PUMP_THREAD_EXIT_NORMAL");
      },
      kFault);
}

void OwnedSessionThread::stop_and_join() {
  // Covers a thread never started and one already joined, so a second call does nothing.
  if (!thread.joinable()) return;
  // The flag comes before the join, which would otherwise wait on a loop nobody told to end.
  if (stop_flag != nullptr) stop_flag->store(true);
  thread.join();
}

SessionThreadSet::~SessionThreadSet() {
  // Only reached with threads still running on an early way out (an
  // exception): the session stops as a whole.
  if (pump.thread.joinable() || monitor.thread.joinable() || watch.thread.joinable() ||
      heartbeat.thread.joinable()) {
    // Set before the first join, as the joins run one after another and a thread may end on
    // session_stop alone.
    session_stop.store(true);
  }
  pump.stop_and_join();
  monitor.stop_and_join();
  watch.stop_and_join();
  heartbeat.stop_and_join();
}
