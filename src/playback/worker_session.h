#pragma once
// The running stretch of one recovery cycle: stream start, the session
// threads, the source on the worker thread, the stop sequence and the end of
// the session (rebuild in the next cycle, or final reports). Worker thread.
#include <atomic>
#include <cstdint>

#include "core/stop_flag.h"
#include "playback/health_monitor_thread.h"
#include "playback/worker_cycle.h"

// The flags and counters every session thread shares by reference.
struct SessionFlags {
  StopFlag session_stop;
  std::atomic<bool> recovery_requested{false};
  std::atomic<bool> watch_stop{false};
  std::atomic<bool> heartbeat_stop{false};
  std::atomic<bool> monitor_stop{false};
  uint32_t interval_ms = 2000;
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> ok_count{0};
  std::atomic<uint64_t> fail_count{0};
  std::atomic<uint32_t> fail_streak{0};
  std::atomic<uint64_t> windows{0};
  std::atomic<uint64_t> risk_windows{0};
  std::atomic<uint32_t> max_render_risk_streak{0};
  std::atomic<bool> render_healthy{true};
  RenderProofText render_proof_text;
  uint64_t last_source_generation = 1;
};

// Fixed before the session threads start.
struct SessionFrames {
  uint64_t source_block_frames = 352;
  uint64_t requested_prebuffer_frames = 0;
  uint64_t effective_prebuffer_frames = 0;
  uint64_t frames_per_packet = 352;
};

enum class SessionEnd {
  Restart,   // rebuild in the next recovery cycle
  Finished,  // final reports written, control session torn down
  EndRun,    // refused before audio; the run ends without the common exit
};

[[nodiscard]] SessionEnd run_stream_session(WorkerRun& run, CycleRecords& cycle);

// How the session ended, decided once after every thread is joined. A stop
// wins over a rebuild request; a stop that a failure raised (fault_stop: a
// session thread's fault, an aborted step) ends the session as a fault, never
// as the user's stop.
enum class EndKind { UserStop, Fault, Recovery, NaturalEnd };
[[nodiscard]] EndKind decide_end_kind(bool stop_requested, bool fault_stop, bool recovery_requested);
// Stops the session that has run (threads already joined) and ends it.
[[nodiscard]] SessionEnd end_stream_session(WorkerRun& run, CycleRecords& cycle, StreamHandle& handle,
                                            SourceReservoir& reservoir, SessionFlags& flags);
