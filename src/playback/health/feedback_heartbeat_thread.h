#pragma once
// The feedback heartbeat: the first supervisor of a running session. Every two
// seconds it sends the encrypted /feedback on the process-wide control session,
// counts and classifies failures, backs the interval off and escalates from a
// line to time-sync bursts, to a soft FLUSH re-anchor, to a rebuild request
// (session_stop and recovery_requested). A failure that left the control
// connection unusable (closed, reset, timed out, refused, an answer that could
// not be used) rebuilds at once; a connection the receiver closed between two
// requests is noticed within a wait slice. Once a stop is raised nothing
// escalates: a failure then is logged, not counted. It never stops the stream
// itself.
// Started by the playback worker after the session's first /feedback and
// joined by it; every entry below outlives the thread.
#include <atomic>
#include <cstdint>

#include "core/stop_flag.h"
#include "fsm/control_health.h"
#include "pipeline/stream_handle.h"
#include "session/graph_authority.h"
#include "session/rtsp_session_machine.h"

struct FeedbackHeartbeatContext {
  TarnMirrorRtspSessionMachine& rtsp_machine;
  WIP016GraphAuthority& graph_authority;
  std::atomic<bool>& heartbeat_stop;  // set by the worker to end the thread
  StopFlag& session_stop;             // read here; set here with a rebuild request
  // The wait between requests; the worker sets 2000 before the start and
  // reads it again only after the join.
  uint32_t& interval_ms;
  std::atomic<uint64_t>& attempts;
  std::atomic<uint64_t>& ok_count;
  std::atomic<uint32_t>& fail_streak;
  ControlHealthMachine& control_health;
  std::atomic<uint64_t>& fail_count;
  StreamHandle& stream;
  std::atomic<bool>& recovery_requested;
};

// The thread body. Ends within one 100 ms slice of heartbeat_stop or
// session_stop, or right after it requests a rebuild; throws nothing.
void feedback_heartbeat_thread(FeedbackHeartbeatContext context);
