#pragma once
// The records of a session's running stretch that its threads, the worker
// thread and the session's end share (worker_stream.h, worker_session_end.h).
#include <atomic>
#include <cstdint>

#include "core/stop_flag.h"
#include "playback/health/health_monitor_thread.h"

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
