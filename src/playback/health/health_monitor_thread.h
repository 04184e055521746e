#pragma once
// The health monitor: the second supervisor of a running session. Once a
// second it looks at the stream, the reservoir, the retransmit cache, the
// network shadow and the heartbeat's counters; writes the health lines; feeds
// the runtime buffer governor (applied to the stream for loopback capture
// only); keeps the session's render-health result; scores the network and runs
// the retransmission governor (time-sync burst, soft FLUSH, rebuild request);
// and, when the user opted in, parks a session that has gone idle. Started by
// the playback worker after the heartbeat and the reservoir, stopped with
// monitor_stop and joined before the heartbeat is.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/stop_flag.h"
#include "fsm/buffer_governor.h"
#include "fsm/source_kind.h"
#include "pipeline/latency_profile.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"
#include "session/graph_authority.h"
#include "session/rtsp_session_machine.h"

// The session's latest render-health summary; the worker reads it for its
// final report.
struct RenderProofText {
  std::mutex mutex;
  std::string text = "M11 pending: no render-health windows observed yet";
};

// References to what the worker owns (each outlives the thread), and copies of
// the values that stay fixed for the session.
struct HealthMonitorContext {
  WIP016GraphAuthority& graph_authority;
  StreamHandle& stream;
  std::atomic<uint64_t>& attempts;  // the heartbeat's counters, read only
  std::atomic<uint64_t>& ok_count;
  std::atomic<uint64_t>& fail_count;
  LatencyProfileId profile;
  std::atomic<bool>& monitor_stop;  // set by the worker to end the thread
  StopFlag& session_stop;           // set here by the idle park and a rebuild request
  uint64_t session_id;
  SourceKind source_kind;
  SourceReservoir& reservoir;
  std::atomic<uint32_t>& fail_streak;  // the heartbeat's, read only
  std::atomic<bool>& recovery_requested;
  uint64_t bridge_egress_frames;        // handed over, not read here
  uint64_t effective_prebuffer_frames;  // handed over, not read here
  RuntimeBufferGovernorMachine& buffer_governor;
  // The session's render-health result.
  std::atomic<uint64_t>& windows;
  std::atomic<uint64_t>& risk_windows;
  std::atomic<uint32_t>& max_render_risk_streak;
  std::atomic<bool>& render_healthy;
  RenderProofText& render_proof_text;
  uint64_t frames_per_packet;  // handed over, not read here
  TarnMirrorRtspSessionMachine& rtsp_machine;
};

// The thread body: one tick a second while session_stop is clear. Ends within
// one 100 ms slice of monitor_stop; after session_stop at the end of the tick
// in progress. Throws nothing.
void master_clock_graph_health_thread(HealthMonitorContext context);
