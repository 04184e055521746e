#pragma once
// One recovery cycle of a worker run: its records, and the stretches that
// bring the control session from nothing to a stream (connect and pair with
// the lane guard; SETUP/RECORD with the gates before RTP). A stretch that
// returns false has ended the run: it has logged why, cleaned up locally and
// cleared the playback flags. Worker thread only.
#include <cstdint>
#include <string>

#include "alac/alac_lane_cookie_probe.h"
#include "alac/type103_plan.h"
#include "control/stream_contract.h"
#include "fsm/cold_start.h"
#include "playback/worker_run.h"
#include "session/setup_record_result.h"

struct CycleRecords {
  uint32_t cycle = 0;
  ColdStartSettings retry;
  StreamContract contract;
  Type103BufferedPlan plan;
  SetupRecordResult result;
  AlacLaneCookieProbe probe;
  std::string text;  // texts of the connect attempts and the SETUP/RECORD steps
  uint32_t lane = 0;
  bool own_encoder = false;
  ConnectFailure connect_failure = ConnectFailure::None;  // of the last failed connect attempt
  int64_t streamed_healthily_ns = 0;  // of a session that ended for a rebuild (restart_budget.h)
};

// Cycle head, connect and pair with retries, contract and lane guard.
[[nodiscard]] bool prepare_and_connect(WorkerRun& run, CycleRecords& cycle);
// SETUP/RECORD with its retries and fallback, the state steps and the gates.
[[nodiscard]] bool setup_record_and_gate(WorkerRun& run, CycleRecords& cycle);
// The control-session side of ending a run before RTP: TEARDOWN (when asked)
// and the local close of sockets and service threads, under the mutex.
void end_control_session(bool send_teardown);
// Sleeps in slices so that a process-wide stop cuts the pause short.
void pause_unless_stopped(uint64_t milliseconds);
