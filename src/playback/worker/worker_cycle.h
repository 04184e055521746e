#pragma once
// The records of one recovery cycle of a worker run, which its stretches
// (worker_connect.h, worker_setup_record.h, worker_stream.h) share. Worker
// thread only.
#include <cstdint>
#include <string>

#include "alac/alac_lane_cookie_probe.h"
#include "alac/type103_plan.h"
#include "control/stream_contract.h"
#include "fsm/cold_start.h"
#include "playback/worker/connect_retry_policy.h"
#include "playback/worker/worker_run.h"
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
  ConnectRetry connect_retry;  // the retry of the cycle's attempts (connect_retry_policy.h)
  AttemptFailure last_failure;  // what the last failed attempt met
  // The attempt whose connect failed, its record not yet written; 0 for none.
  uint32_t failed_connect = 0;
  int64_t streamed_healthily_ns = 0;  // of a session that ended for a rebuild (restart_budget.h)
};
