// SETUP/RECORD attempts of one recovery cycle, the once-per-cycle payload
// type fallback, the RTSP and graph steps and the gates before RTP.
#include <mutex>

#include "alac/lane_mode.h"
#include "core/log.h"
#include "core/text.h"
#include "net/endpoint.h"
#include "playback/app_state.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/session_receiver.h"
#include "playback/stop_request.h"
#include "playback/worker/worker_connect.h"
#include "playback/worker/worker_lines.h"
#include "playback/worker/worker_setup_record.h"
#include "session/buffered_start.h"
#include "session/connect_pair.h"
#include "session/rtp_start_texts.h"
#include "session/session_serializer.h"
#include "session/setup_record_entry.h"
#include "session/teardown.h"

namespace {

// The control session's mutex is held for the whole exchange, so another user of that lock waits
// until SETUP/RECORD has succeeded or given up. What the exchange reports is collected in
// cycle.text and not logged here; a later step logs it.
SetupRecordResult run_setup_record_locked(WorkerRun& run, CycleRecords& cycle) {
  std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
  // Type 103 takes its own entry point, which also needs the cycle's plan; the other stream types
  // are set up from the contract alone.
  if (run.settings.stream_type == 103) {
    return setup_record_type103(&g_state.control_session, run.receiver, cycle.contract, cycle.plan, cycle.text);
  }
  return run_setup_record(g_state.control_session, run.receiver, cycle.contract, cycle.text);
}

// The caller passes true for a rebuild and also for a set-up that ended with a stop pending; in
// both cases the line stays out of the console's view.
void log_record_end(const SetupRecordResult& r, bool rebuild) {
  log_attempt_lines(rebuild, "zeVAdez SETUP_RECORD_END: record_status=" + std::to_string(r.record_status) +
                                 " dataPort=" + std::to_string(r.data_port) +
                                 " controlPort=" + std::to_string(r.control_port));
}

// Teardown, re-arm and fresh machines before another connect on this cycle.
void reset_for_fresh_session(WorkerRun& run, const std::string& why, const std::string& arm_why, std::string& text) {
  // The caller holds control_session_mutex, because nothing here takes it. The old connection is
  // torn down before the serializer is armed for the next one, and the RTSP machine starts over so
  // that it can accept Connected and Paired again. The cold start machine is left as it is, so its
  // history carries on across attempts.
  teardown_and_disconnect(g_state.control_session, text);
  arm_session_serializer(g_state.control_session, text);
  reset_rtsp_session_state(run.rtsp, run.args.session_id, why);
  reset_graph_authority(run.graph, run.args.session_id, why);
  arm(run.graph, arm_why);
}

// A step of the RTSP machine or a gate refused: the run ends here.
bool refuse(StopSource source, const char* detail, const std::string& lines, bool send_teardown) {
  // The result is false in every case, so a step can refuse with a single return statement. As
  // elsewhere in these functions, end_control_session is called with control_session_mutex
  // released.
  request_stop(source, detail);
  log_if_any(lines);
  end_control_session(send_teardown);
  return false;
}

// False means only that the RTSP machine was not paired and the run is over. A SETUP or RECORD
// that failed still gives true; its outcome is in cycle.result, and setup_record_and_gate decides
// what follows from it.
bool first_attempt(WorkerRun& run, CycleRecords& cycle) {
  const bool rebuild = cycle.connect_retry.after_stream;
  std::string steps;
  // A transition that returns false does not stop the attempt; its lines are simply not logged.
  if (transition_receiver_network(run.receiver_network, ReceiverNetworkState::Pairing,
                                  ReceiverNetworkState::SetupRecord, "encrypted_setup_record_begin", steps)) {
    log_attempt_lines(rebuild, steps);
  }
  log_attempt_lines(rebuild, "zeVAdez SETUP_RECORD_BEGIN: before encrypted SETUP1/event/SETUP2/RECORD " +
                                 format_rtsp_session_summary(run.rtsp, "tarn_rtsp_fsm"));
  std::string cold;
  // Both steps are forced before the Paired check, so the snapshot logged next shows the set-up
  // flow as begun even when that check then blocks it.
  force_cold_start(run.cold_start, ColdStartState::ColdStartSettle, "post_hkp_settle_before_setup1", cold);
  force_cold_start(run.cold_start, ColdStartState::Setup1Flow, "setup1_event_setup2_flow_begin", cold);
  log_attempt_lines(rebuild,
                    format_cold_start_snapshot(run.cold_start, "duVUrav WIP016H7_COLD_START_BEFORE_SETUP1") + " " + cold);
  // No SETUP request goes out unless the machine is Paired. Otherwise a stop with its own source
  // and detail is raised, and the connection is closed with a TEARDOWN.
  if (!is_paired(run.rtsp)) {
    request_stop(StopSource::SetupRecordAbort, "tarn_rtsp_state_machine_setup_requires_paired");
    log_line("zeVAdez C14_TARN_RTSP_SETUP_BLOCKED: expected=Paired " +
             format_rtsp_session_summary(run.rtsp, "tarn_rtsp_fsm"));
    end_control_session(true);
    return false;
  }
  cycle.result = run_setup_record_locked(run, cycle);
  // The lines of a set-up a stop cut stay out of the console's view, as a
  // rebuild's do: after a Stop the window shows nothing more.
  const bool out_of_view = rebuild || g_state.stop.load();
  log_record_end(cycle.result, out_of_view);
  std::string after;
  if (is_setup_record_proof_complete(cycle.result)) {
    force_cold_start(run.cold_start, ColdStartState::Setup2RecordFlow, "setup2_record_proof_complete", after);
    force_cold_start(run.cold_start, ColdStartState::StreamReady, "stream_ready_before_rtp", after);
  } else {
    // The failure is recorded first and the state then moves to Retrying. That happens even where
    // no retry follows in this cycle, as for type 103 or for a rebuild.
    fail_cold_start(run.cold_start, ColdStartFailure::Setup2BadPorts, format_setup_record_result(cycle.result), after);
    force_cold_start(run.cold_start, ColdStartState::Retrying, "setup_record_proof_incomplete_retry", after);
  }
  log_attempt_lines(out_of_view,
                    format_cold_start_snapshot(run.cold_start, "duVUrav WIP016H7_COLD_START_AFTER_SETUP_RECORD") + " " +
                        after);
  return true;
}

// Finds the receiver again before a SETUP/RECORD retry; false: skip this attempt.
bool refresh_before_retry(WorkerRun& run, uint32_t attempt, const ConnectRetry& retry, bool reached_last) {
  // The search itself is done by find_session_receiver_again; this supplies its log texts. They
  // are built before the call, so previous_endpoint names the address that the failed attempt
  // used, not the one found now.
  const std::string number = std::to_string(attempt);
  return find_session_receiver_again(
      run, {"duVUrav RC3A_RECEIVER_NETWORK_RETRY_REFRESH_BEGIN: attempt=" + number +
                " previous_endpoint=" + worker_endpoint_text(run.receiver, run.settings.prefer_ipv6) +
                " reason=setup_record_failure invalidate_cached_endpoint=true",
            "duVUrav RC3A_RECEIVER_NETWORK_RETRY_REFRESH_RESULT: attempt=" + number,
            " success=false action=skip_hkp_attempt reason=receiver_not_rediscovered",
            " fresh_crypto_epoch_required=true"},
      retry, reached_last);
}

void setup_record_retries(WorkerRun& run, CycleRecords& cycle) {
  // The maximum counts the first attempt as well: with 3, the loop runs for attempts 2 and 3, and
  // with 0 or 1 it does not run at all.
  const uint32_t max_attempts = cycle.retry.setup_record_attempts;
  // These retries follow an attempt that paired and then failed SETUP or RECORD.
  bool reached_last = true;
  // A stop ends the retries before the next attempt; the attempt's own waits are cut by it.
  for (uint32_t i = 2; i <= max_attempts && !is_setup_record_proof_complete(cycle.result) && !g_state.stop.load();
       ++i) {
    set_cold_start_attempt(run.cold_start, i, max_attempts);
    // The text still holds the lines of the attempt that failed. It is logged and emptied here so
    // that they do not mix with the next attempt's. After the last attempt the text stays filled,
    // and the final gate logs it if it refuses.
    log_if_any(cycle.text);
    cycle.text.clear();
    log_line("duVUrav WIP016H3_COLD_START_SETUP_RECORD_RETRY_BEGIN: attempt=" + std::to_string(i) +
             " max_attempts=" + std::to_string(max_attempts) + " previous=" +
             format_setup_record_result(cycle.result) +
             " action=fresh_disconnect_reconnect_pair_setup_record delay_ms=" +
             std::to_string(cycle.retry.retry_delay_ms));
    std::string text;
    {
      // The lock covers the reset only. It is released before the pause, so the wait does not keep
      // others from the control session.
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      reset_for_fresh_session(run, "cold_start_setup_record_retry_fresh_session",
                              "cold_start_setup_record_retry_reconnect", text);
    }
    log_if_any(text);
    if (cycle.retry.retry_delay_ms > 0) pause_unless_stopped(cycle.retry.retry_delay_ms);
    // A Stop in the pause ends the retries before the next look-up or connect starts.
    if (g_state.stop.load()) break;
    // A look-up that fails uses up this attempt: the loop goes on with the next number, and
    // cycle.result keeps the earlier failure. The next look-up is told that the receiver was not
    // reached.
    if (!refresh_before_retry(run, i, cycle.connect_retry, reached_last)) {
      reached_last = false;
      continue;
    }
    std::string connect_text;
    bool paired = false;
    {
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      paired = connect_with_pin(g_state.control_session, run.receiver, cycle.contract.pairing_pin, connect_text,
                                run.settings.prefer_ipv6, required_identity(run));
    }
    // This is set before the checks below, so a connection that paired counts as having reached
    // the receiver even if the RTSP machine then rejects it or SETUP fails again.
    reached_last = paired;
    if (!paired) {
      // A reconnect a stop cut failed nothing: its lines are for the log only.
      const bool stopped = g_state.stop.load();
      log_attempt_lines(stopped, connect_text);
      log_attempt_lines(stopped, "duVUrav WIP016H3_COLD_START_SETUP_RECORD_RETRY_CONNECT_FAIL: attempt=" +
                                     std::to_string(i) + " action=try_next_attempt_or_abort");
      continue;
    }
    // The order matters, since the reset put the machine back to its beginning: Connected comes
    // first, and Paired is not tried when Connected is refused. After a refusal the new connection
    // stays open until the next reset or the end of the run closes it.
    if (!set_connected(run.rtsp, connect_text) || !set_paired(run.rtsp, connect_text)) {
      log_if_any(connect_text);
      log_line("duVUrav WIP016H3_COLD_START_SETUP_RECORD_RETRY_STATE_REJECT: attempt=" + std::to_string(i));
      continue;
    }
    log_if_any(connect_text);
    // The reset only armed the graph. It is primed here, once the new connection is up and both
    // RTSP steps were accepted.
    prime(run.graph, "cold_start_retry_rtsp_connected_paired_setup_allowed");
    log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez WIP016H3_COLD_START_STATE_AFTER_PAIR"));
    log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016H3_COLD_START_GRAPH_AFTER_PAIR"));
    cycle.text.clear();
    {
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      // The type 103 entry point is not needed here, because setup_record_and_gate does not start
      // these retries for that stream type.
      cycle.result = run_setup_record(g_state.control_session, run.receiver, cycle.contract, cycle.text);
    }
    // The loop condition makes the same test on cycle.result, so a complete proof ends the retries
    // after this round's lines are logged.
    const bool complete = is_setup_record_proof_complete(cycle.result);
    std::string cold;
    if (complete) {
      force_cold_start(run.cold_start, ColdStartState::Setup2RecordFlow, "retry_setup2_record_proof_complete", cold);
      force_cold_start(run.cold_start, ColdStartState::StreamReady, "retry_stream_ready_before_rtp", cold);
    } else {
      fail_cold_start(run.cold_start, ColdStartFailure::Setup2BadPorts, format_setup_record_result(cycle.result), cold);
      force_cold_start(run.cold_start, ColdStartState::Retrying, "retry_setup_record_proof_still_incomplete", cold);
    }
    log_line("duVUrav WIP016H7_COLD_START_SETUP_RECORD_RETRY_RESULT: attempt=" + std::to_string(i) + " " +
             format_setup_record_result(cycle.result) + " success=" + bool_text(complete) + " " +
             format_cold_start_snapshot(run.cold_start, "cold_start_fsm") + " " + cold);
  }
}

// False when the fallback's reconnect failed: the run ends.
bool payload_type_fallback(WorkerRun& run, CycleRecords& cycle) {
  // The fallback applies only with requested mode 0, the lab setting on and a contract that still
  // says 106. Status 200 with data port 0 counts as a failure, and so does any other status;
  // status 200 with a data port does not, even if the control port is 0. Once the contract says
  // 96, the condition can no longer hold.
  const CapturedPlaySettings& s = run.settings;
  const bool wanted = s.requested_payload_mode == 0 && s.pt106_lab && cycle.contract.rtp_payload_type == 106 &&
                      (cycle.result.record_status != 200 || cycle.result.data_port == 0);
  if (!wanted) return true;
  log_line("duVUrav_T106_AUTO_FALLBACK_TRIGGERED: reason=setup2_or_record_failure_on_pt106 setup_stream_type=96 "
           "from_rtp_pt=106 to_rtp_pt=96 action=fresh_control_session_before_rtp");
  std::string text;
  // The reason is only noted while the lock is held. Logging it and closing the connection wait
  // until the lock is released.
  const char* abort_line = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    reset_for_fresh_session(run, "t106_auto_fallback_fresh_session", "t106_auto_fallback_reconnect", text);
    if (!connect_with_pin(g_state.control_session, run.receiver, kDefaultTransientPin, text, s.prefer_ipv6,
                          required_identity(run))) {
      abort_line = "duVUrav_T106_AUTO_FALLBACK_ABORT: reconnect_failed after PT106 setup/record failure; no "
                   "synthetic RTP will be sent.";
    } else if (!set_connected(run.rtsp, text) || !set_paired(run.rtsp, text)) {
      abort_line = "duVUrav_T106_AUTO_FALLBACK_ABORT: tarn_rtsp_state_machine_reject_after_reconnect";
    }
  }
  log_if_any(text);
  if (abort_line != nullptr) {
    log_line(abort_line);
    end_control_session(false);
    return false;
  }
  // The type changes only after the reconnect has paired and both RTSP steps were accepted, and
  // before SETUP reads the contract. A failed reconnect leaves it at 106.
  cycle.contract.rtp_payload_type = 96;
  cycle.text.clear();
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    cycle.result = run_setup_record(g_state.control_session, run.receiver, cycle.contract, cycle.text);
  }
  log_line("duVUrav_T106_AUTO_FALLBACK_RESULT: record_status=" + std::to_string(cycle.result.record_status) +
           " dataPort=" + std::to_string(cycle.result.data_port) +
           " controlPort=" + std::to_string(cycle.result.control_port) + " effective_rtp_payload_type=96");
  // True says that the reconnect worked, not that SETUP did. The new result replaces the failed
  // one and is judged by the caller like any other.
  return true;
}

// The cold start machine can lag behind the facts. After the payload type fallback, for example,
// it is still at Retrying, because the fallback does not move it. This brings it to StreamReady
// when the result and both other machines agree, and leaves it alone otherwise.
bool reconcile_cold_start_stream_ready(WorkerRun& run, const SetupRecordResult& r, std::string& text) {
  if (is_cold_start_stream_ready(run.cold_start)) return true;
  // All four values are required: status 200 with data and control ports but event port 0 is not
  // enough.
  if (r.record_status != 200 || r.event_port == 0 || r.data_port == 0 || r.control_port == 0) return false;
  RtspSessionState state;
  {
    // The RTSP state has its own mutex. One copy is taken under it, so the three comparisons below
    // look at the same value.
    std::lock_guard<std::mutex> lock(run.rtsp.mutex);
    state = run.rtsp.state;
  }
  const bool ready = state == RtspSessionState::Ready || state == RtspSessionState::Playing ||
                     state == RtspSessionState::Paused;
  // The graph runs only after start_running, which is why the caller makes its state steps before
  // it calls this method.
  if (!ready || !is_running_like(run.graph)) return false;
  force_cold_start(run.cold_start, ColdStartState::Setup2RecordFlow, "h7_reconcile_valid_type96_proof_after_tarn_ready",
                   text);
  force_cold_start(run.cold_start, ColdStartState::StreamReady, "h7_reconcile_stream_ready_before_rtp", text);
  text += format_cold_start_snapshot(run.cold_start, "duVUrav WIP016H7_COLD_START_RECONCILED_STREAM_READY") + "\n";
  return true;
}

// What a set-up that did not complete met, for its plain line: a request
// that went unanswered, or the one refused and its status.
AttemptFailure set_up_failure(const SetupRecordResult& r) {
  // A named request with status 0 counts as unanswered. With status 453, connect keeps its default
  // and the request and status are passed on as a refusal. With no failed request, no missing
  // answer is reported.
  AttemptFailure failure;
  if (!r.failed_request.empty() && r.failed_status == 0) failure.connect = ConnectFailure::NoAnswer;
  failure.refused_request = r.failed_request;
  failure.refused_status = r.failed_status;
  return failure;
}

// The RTSP steps come first, then the graph, the reconciliation, the lane check and the final
// gate. Each RTSP step runs only if the result holds its evidence, so an incomplete set-up passes
// through them without a refusal and is turned down at the final gate.
bool state_steps_and_gates(WorkerRun& run, CycleRecords& cycle) {
  const SetupRecordResult& r = cycle.result;
  std::string machine;
  if (r.event_port != 0 && !process_setup_phase1(run.rtsp, machine)) {
    return refuse(StopSource::SetupRecordAbort, "tarn_rtsp_state_machine_setup1_reject", machine, true);
  }
  // Both ports are needed to take this step. With one of them 0 it is skipped, and the proof check
  // further down decides.
  if (r.data_port != 0 && r.control_port != 0 && !process_setup_phase2(run.rtsp, machine)) {
    return refuse(StopSource::SetupRecordAbort, "tarn_rtsp_state_machine_setup2_reject", machine, true);
  }
  if (r.record_status == 200 && !record_with_info(run.rtsp, machine)) {
    return refuse(StopSource::SetupRecordAbort, "tarn_rtsp_state_machine_record_reject", machine, true);
  }
  // A refusal logs these lines itself, so they are logged here only when no step refused.
  log_if_any(machine);
  if (r.record_status == 200) {
    // The graph starts from the sequence number and timestamp in the result. This has to come
    // before the reconciliation, which asks whether the graph is running.
    start_running(run.graph, r.first_rtp_seq, r.first_rtp_timestamp,
                  "SETUP1_SETUP2_RECORD_accepted_before_stream_handle_start");
  }
  log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_AFTER_SETUP_RECORD"));
  log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_AFTER_SETUP_RECORD"));
  std::string reconcile;
  const bool reconciled = reconcile_cold_start_stream_ready(run, r, reconcile);
  log_if_any(reconcile);
  if (reconciled) {
    log_line(std::string("duVUrav WIP016H7_FSM_RECONCILE_VERDICT: valid_type96_setup_record_proof=true "
                         "tarn_ready_graph_running=true cold_start_stream_ready=") +
             bool_text(is_cold_start_stream_ready(run.cold_start)) + " action=allow_rtp_start");
  }
  // The lane chosen for this cycle must be the one the set-up reports. A difference ends the run
  // before any RTP, even if everything else succeeded.
  if (cycle.lane != r.alac_lane_mode) {
    request_stop(StopSource::StrictPathAbort, "alac_lane_authority_mismatch_after_setup_record");
    log_line("zeVAdez ALAC_LANE_AUTHORITY_MISMATCH: aborting_before_rtp gui_mode_index=" + std::to_string(cycle.lane) +
             " proof_mode_index=" + std::to_string(r.alac_lane_mode) + " gui_mode=" +
             alac_lane_mode_policy_name(cycle.lane) + " proof_mode=" + r.alac_backend +
             " env_override_applied=false");
    end_control_session(true);
    return false;
  }
  const bool complete = is_setup_record_proof_complete(r);
  // This is the only way to Ready. A complete proof alone does not do; the cold start machine must
  // have reached StreamReady too.
  if (complete && is_cold_start_stream_ready(run.cold_start)) return true;
  // The stop this gate raises is no Stop of the person's.
  const bool stopped = g_state.stop.load();
  request_stop(StopSource::SetupRecordAbort, "h7_setup_record_proof_or_cold_start_stream_ready_missing");
  MainRefusalStates states;
  states.cold_start = cold_start_state_name(run.cold_start.state);
  states.rtsp_session = rtsp_session_state_name(run.rtsp.state);
  states.graph_phase = graph_phase_name(graph_phase(run.graph));
  states.source_policy = source_policy_state_name(copy_source_policy_decision(run.source_policy).state);
  states.policy_lifecycle = policy_lifecycle_state_name(run.policy_lifecycle.state);
  states.buffer_governor = buffer_governor_state_name(run.buffer_governor.state);
  log_line(format_main_rtp_refusal_context(run.args.session_id, r, states));
  log_if_any(cycle.text);
  // A set-up that did not complete is told in plain words, last, and the
  // technical line goes to the log.
  const std::string gate = "Playback aborted before RTP: H7 final hard gate failed. " + format_setup_record_result(r) +
                           " proof_complete=" + bool_text(complete) + " " +
                           format_cold_start_snapshot(run.cold_start, "cold_start_fsm") + " " +
                           format_rtsp_session_summary(run.rtsp, "tarn_rtsp_fsm") + " " +
                           format_graph_authority_summary(run.graph, "graph_authority");
  // With a complete proof no plain line follows below, so the technical line is the one shown.
  if (complete) {
    log_line(gate);
  } else {
    log_diagnostic_line(gate);
  }
  // No TEARDOWN on this exit, but the control connection, its sockets and
  // service threads must not outlive the run.
  end_control_session(false);
  // If a stop was already pending, the receiver is not blamed for a set-up that was left
  // unfinished.
  if (!complete && !stopped) {
    log_plain_line(plain_set_up_end_line(set_up_failure(r), worker_endpoint_text(run.receiver, run.settings.prefer_ipv6)));
  }
  return false;
}

// A rebuild reached the receiver and paired, and the receiver did not set
// the stream up: it is back but not ready yet (or did not answer). What it
// said is kept for the rebuild's end, and its connection is closed for the
// next attempt.
SetupEnd not_set_up_in_rebuild(WorkerRun& run, CycleRecords& cycle) {
  const SetupRecordResult& r = cycle.result;
  // No stop is requested in this method. The failure is only kept and the session reset, so that
  // another attempt of the rebuild remains possible.
  cycle.last_failure = set_up_failure(r);
  log_attempt_lines(true, "duVUrav REBUILD_SETUP_RECORD_NOT_ACCEPTED: " + format_setup_record_result(r) +
                              " failed_request=" + (r.failed_request.empty() ? std::string("none") : r.failed_request) +
                              " failed_status=" + std::to_string(r.failed_status) +
                              " action=count_failed_attempt_within_outage_window");
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    reset_for_fresh_session(run, "rebuild_setup_record_not_accepted_fresh_session",
                            "rebuild_setup_record_not_accepted_reconnect", text);
  }
  log_attempt_lines(true, text);
  return SetupEnd::NotReady;
}

// A stop cut the stream's set-up: nothing failed and nothing is tried again;
// the connection closes with the stop's short TEARDOWN.
SetupEnd set_up_cut_by_stop(const CycleRecords& cycle) {
  const std::string& request = cycle.result.failed_request;
  // The attempt's own lines, for the log only.
  log_attempt_lines(true, cycle.text);
  log_attempt_lines(true, "duVUrav SETUP_RECORD_CUT_BY_STOP: " + format_setup_record_result(cycle.result) +
                              " failed_request=" + (request.empty() ? std::string("none") : request) +
                              " action=end_without_failed_attempt");
  end_control_session(true);
  return SetupEnd::EndRun;
}

}  // namespace

// Retries come before the fallback, so a first connect with type 106 uses up its attempts on 106
// before 96 is tried. The stop check stands between them, and the state machines are stepped only
// once the result is final.
SetupEnd setup_record_and_gate(WorkerRun& run, CycleRecords& cycle) {
  if (!first_attempt(run, cycle)) return SetupEnd::EndRun;
  const bool rebuild = cycle.connect_retry.after_stream;
  // A rebuild's attempts are counted by its minute (worker_connect.h).
  if (run.settings.stream_type != 103 && !rebuild) setup_record_retries(run, cycle);
  // This check has to come before the fallback, which would otherwise open a new connection after
  // a stop. A set-up that did complete goes on to the gates even with a stop pending.
  if (g_state.stop.load() && !is_setup_record_proof_complete(cycle.result)) return set_up_cut_by_stop(cycle);
  if (run.settings.stream_type != 103 && !payload_type_fallback(run, cycle)) return SetupEnd::EndRun;
  // The test follows the fallback, so a rebuild also gets its try with type 96 before it counts as
  // not ready.
  if (rebuild && !is_setup_record_proof_complete(cycle.result)) return not_set_up_in_rebuild(run, cycle);
  return state_steps_and_gates(run, cycle) ? SetupEnd::Ready : SetupEnd::EndRun;
}
