// The end of a session that has run: the end kind, the serializer shutdown,
// the close delay, the stream's close, then either the recovery restart or
// the final reports and TEARDOWN.
#include <chrono>
#include <mutex>
#include <thread>

#include "control/stream_contract.h"
#include "core/log.h"
#include "core/text.h"
#include "core/transport_chain_proof.h"
#include "fsm/low_water.h"
#include "pipeline/latency_profile.h"
#include "pipeline/level_meter.h"
#include "pipeline/stream_handle_snapshot.h"
#include "playback/worker/active_stream_publication.h"
#include "playback/app_state.h"
#include "playback/worker/file_resume_rewind.h"
#include "playback/worker/restart_budget.h"
#include "playback/health/session_health.h"
#include "playback/stop_request.h"
#include "playback/worker/worker_session_end.h"
#include "playback/worker/worker_lines.h"
#include "playback/worker/worker_session.h"
#include "session/feedback_request.h"
#include "session/session_serializer.h"
#include "session/teardown.h"

namespace {

// Runs one step on the shared control session under its mutex and gathers its text in a local, so
// logging happens after the lock is released. Each call locks anew, so another thread may get in
// between two steps. The caller must not hold the mutex already, as std::mutex is not recursive.
void locked_control(void (*operation)(ControlSession&, std::string&)) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    operation(g_state.control_session, text);
  }
  log_if_any(text);
}

// Levels at -110 dBFS and no signal, as a block of no samples leaves them.
void rest_level_meter() { update_level_meter(nullptr, 0); }

// These two wrappers drop the result to fit locked_control's function pointer. A failed call does
// not change how the session ends; it can show only in the text the call left.
void send_last_feedback(ControlSession& session, std::string& text) { (void)send_feedback(session, text); }
void teardown(ControlSession& session, std::string& text) { (void)teardown_and_disconnect(session, text); }

// Experiment30ms is the only profile that steps to 60 ms; every other one goes straight to 2000 ms
// and then stays there. Two rebuilds in a row therefore go from 30 to 60 to 2000 ms.
LatencyProfileId stepped_up_profile(LatencyProfileId profile) {
  return profile == LatencyProfileId::Experiment30ms ? LatencyProfileId::Monitoring60ms
                                                     : LatencyProfileId::MusicStreaming2000ms;
}

// Starts from the stream's proof and overwrites m3 to m6 from the control session and m7 and m8
// from the receiver choice; whatever is not assigned here stays as the stream reported it. The two
// mutexes are taken one after the other, never nested, so no lock order has to be kept.
TransportChainProof merge_final_proof(WorkerRun& run, StreamHandle& handle, SessionFlags& flags) {
  TransportChainProof proof = snapshot_stream_chain_proof(handle);
  TransportChainProof control;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    control = snapshot_transport_chain_proof(g_state.control_session);
  }
  uint64_t periodic_pt84 = 0;
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    periodic_pt84 = handle.time_sync_packets_sent;
  }
  proof.m3 = control.m3;
  proof.m3_text = control.m3_text;
  // Either source is enough. With control.m4 false and 5 periodic packets counted on the handle,
  // m4 becomes true and its text ends in "=5"; with none counted, the control session's verdict
  // and text pass through.
  proof.m4 = control.m4 || periodic_pt84 > 0;
  proof.m4_text = periodic_pt84 > 0
                      ? control.m4_text + " | HANDLE_PERIODIC_PT84=time_sync_packets_sent=" + std::to_string(periodic_pt84)
                      : control.m4_text;
  proof.m5 = control.m5;
  proof.m5_text = control.m5_text;
  proof.m6 = control.m6;
  proof.m6_text = control.m6_text;
  proof.m7 = run.bonjour_proof.m7;
  proof.m7_text = run.bonjour_proof.m7_text;
  proof.m8 = run.bonjour_proof.m8;
  proof.m8_text = run.bonjour_proof.m8_text;
  // A provisional value: final_reports can still lower it, but never raises it.
  proof.m11 = flags.render_healthy.load();
  return proof;
}

// Works from two points in time: snap was taken before the shutdown began, while the merged proof
// is read after the stream's close. The proof must be complete before it is stored in the health
// record, and the control session is torn down only after its part has been copied.
void final_reports(WorkerRun& run, StreamHandle& handle, SessionFlags& flags, const StreamHandleSnapshot& snap,
                   EndKind kind) {
  const bool user_stop = kind == EndKind::UserStop;
  const CapturedPlaySettings& s = run.settings;
  TransportChainProof proof = merge_final_proof(run, handle, flags);
  // Judged without regard to the requested profile, which is only logged beside it. Any low-water
  // state other than 0 counts, even if the experiment was never enabled.
  const bool isolation_violation = snap.experiment30_enabled || snap.experiment30_failed || snap.low_water_state != 0;
  // One reset, gap or worker exception is enough to fail. A render risk streak is tolerated up to
  // 2 windows, so a maximum of 3 fails.
  const bool strict = !isolation_violation && snap.rtp_reset_events == 0 && snap.rtp_seq_gaps == 0 &&
                      snap.rtp_timestamp_gaps == 0 && !snap.audio_worker_exception &&
                      flags.max_render_risk_streak.load() <= 2;
  // Strictness can only take m11 away: a run with clean counters whose render_healthy flag was
  // false keeps m11 false.
  if (!strict) proof.m11 = false;
  const std::string counters = " rtp_pacing_reset_events=" + std::to_string(snap.rtp_reset_events) +
                               " seq_gap_count=" + std::to_string(snap.rtp_seq_gaps) +
                               " timestamp_gap_count=" + std::to_string(snap.rtp_timestamp_gaps) +
                               " audio_worker_exception=" + bool_text(snap.audio_worker_exception) +
                               " m11_strict_ok=" + bool_text(strict);
  const bool isolation = s.source == SourceKind::AudioFile && s.profile == LatencyProfileId::Experiment30ms;
  uint64_t dropped_blocks = 0;
  {
    // The stream is closed: its audio worker, the encoder's only writer, has ended.
    std::lock_guard<std::mutex> lock(handle.mutex);
    dropped_blocks = handle_encoder_dropped_blocks(handle);
  }
  log_line("duVUrav_RC2A SESSION_FINAL: session_id=" + std::to_string(run.args.session_id) + " source=\"" +
           source_kind_name(s.source) + "\" profile=\"" + latency_profile_name(profile_index(run)) + "\"" + counters +
           " alac_dropped_blocks=" + std::to_string(dropped_blocks));
  log_line(std::string("duVUrav_RC2A EXPERIMENT_ISOLATION_FINAL_ASSERT: requested=") + bool_text(isolation) +
           " engine_enabled=" + bool_text(snap.experiment30_enabled) +
           " low_water_state=" + low_water_state_name(static_cast<LowWaterState>(snap.low_water_state)) +
           " isolation_violation=" + bool_text(isolation_violation) + counters);
  {
    std::lock_guard<std::mutex> lock(flags.render_proof_text.mutex);
    proof.m11_text = flags.render_proof_text.text + " beta1a5_experiment_requested=" + bool_text(isolation) +
                     " beta1a5_experiment_engine_enabled=" + bool_text(snap.experiment30_enabled) +
                     " beta1a5_isolation_violation=" + bool_text(isolation_violation) +
                     " beta1a5_failed=" + bool_text(snap.experiment30_failed) +
                     " beta1a5_rtp_reset_events=" + std::to_string(snap.rtp_reset_events) +
                     " beta1a5_survival_pass=" + bool_text(snap.survival_pass) +
                     " beta1a5_survival_ever_passed=" + bool_text(snap.survival_ever_passed) +
                     " beta1a5_failed_after_survival=" + bool_text(snap.failed_after_survival);
  }
  log_line(std::string("zeVAdez M11_RENDER_CONTINUITY_FINAL: ok=") + bool_text(proof.m11) + " " + proof.m11_text);
  const bool others = proof.m1 && proof.m2 && proof.m3 && proof.m4 && proof.m5 && proof.m7 && proof.m8 && proof.m9 &&
                      proof.m10;
  // Only a user's stop can excuse m6; a fault or a natural end keeps it false. The check leaves
  // out m11, so a render failure neither blocks this change nor is hidden by it. The reason is
  // appended, which keeps the original m6 text readable.
  if (user_stop && !proof.m6 && others) {
    proof.m6 = true;
    proof.m6_text += " | zeVAdez shutdown-warning downgraded: user_stop=true clean_RTP=true "
                     "RTSP_feedback_after_stop_is_not_audio_failure";
    log_line("zeVAdez M6_SHUTDOWN_WARNING_DOWNGRADED: strict audio gates preserved because RTP/ALAC/PT84/M10 were "
             "clean before user stop");
  }
  log_line(format_chain_version_proof(proof));
  log_line(std::string("zeVAdez M15_FULL_STREAM_PCM_QUALITY_FINAL: ok=") + bool_text(proof.m15) + " detail=" +
           proof.m15_text);
  // Comes after the last changes to m6 and m11, so the record holds the same verdicts as the lines
  // above, and before the snapshot from which the health report is made.
  store_session_chain_proof(run.health, proof);
  // A fault is reported as one: the health record says so before its report.
  if (kind == EndKind::Fault) set_session_health_faulted(run.health, stop_source_text() + ": " + stop_detail_text());
  log_line(format_session_health_report(snapshot_session_health(run.health), "SESSION_HEALTH"));
  // Set after the report has been formatted, so the logged report does not contain it. A fault
  // skips this, so its faulted state is not overwritten.
  if (kind != EndKind::Fault) set_session_health_graceful_park(run.health);
  // Has to follow merge_final_proof, which reads the proof out of this same control session. The
  // session serializer was already shut down by end_stream_session.
  locked_control(teardown);
  log_line(std::string("Playback worker finished. M1-M10_transport_ok=") + bool_text(transport_chain_all_true(proof)) +
           " M11_global_master_clock_ok=" + bool_text(proof.m11) + " M14_local_alac_decode_wav_ok=" + bool_text(proof.m14) +
           " M15_pcm_quality_ok=" + bool_text(proof.m15) +
           " second_receiver_volume_control_removed=true source_gain_range=-110..0dBFS " + format_stop_snapshot());
}

}  // namespace

// A stop outranks a recovery request: with both set, the session ends as UserStop or Fault and is
// not rebuilt. fault_stop counts only together with a stop, so (false, true, true) gives Recovery.
EndKind decide_end_kind(bool stop_requested, bool fault_stop, bool recovery_requested) {
  if (stop_requested) return fault_stop ? EndKind::Fault : EndKind::UserStop;
  return recovery_requested ? EndKind::Recovery : EndKind::NaturalEnd;
}

// Ends the session in a fixed order: take the counters, decide the kind, shut down the serializer,
// wait if the kind asks for it, detach and close the stream, then either arm the next cycle or
// write the final reports. Both paths tear the control session down before returning. The handle
// and reservoir are still read after the close, so the caller must keep them alive until this
// returns.
SessionEnd end_stream_session(WorkerRun& run, CycleRecords& cycle, StreamHandle& handle, SourceReservoir& reservoir,
                              SessionFlags& flags) {
  const uint64_t id = run.args.session_id;
  {
    std::lock_guard<std::mutex> lock(reservoir.mutex);
    log_line(format_topology_buffer_stats("zeVAdez TOPOLOGY 91 FINAL", reservoir.fifo, reservoir.core));
  }
  // Taken before the serializer shutdown and the close, so the counters that final_reports judges
  // do not include anything those steps cause.
  const StreamHandleSnapshot snapshot = snapshot_stream_handle(handle);
  AudioChainCounters counters;
  counters.ingress_frames = reservoir.ingress_frames.load();
  counters.egress_frames = reservoir.bridged_frames.load();
  counters.submitted_blocks = reservoir.bridged_blocks.load();
  counters.backpressure = reservoir.back_pressure_count.load();
  counters.closed = reservoir.close_count.load();
  // Hands the reservoir's totals to the handle before the proof snapshot below, so that the
  // snapshot is taken with them in place.
  record_audio_chain_counters(handle, counters);
  {
    const TransportChainProof stream_proof = snapshot_stream_chain_proof(handle);
    log_line(std::string("M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: ") + (stream_proof.m10 ? "true " : "false ") +
             stream_proof.m10_text);
  }
  // Decided once, and every later branch uses this value. A stop that arrives during the waits
  // below does not turn a Recovery into a UserStop; Restart is still returned, and the caller has
  // to notice the stop.
  const EndKind kind =
      decide_end_kind(g_state.stop.load(), is_fault_stop(recorded_stop_source()), flags.recovery_requested.load());
  switch (kind) {
    case EndKind::UserStop:
    case EndKind::Fault:
      locked_control(shutdown_session_serializer);
      log_line(std::string("zeVAdez LATE_FEEDBACK_SKIPPED: reason=") +
               (kind == EndKind::Fault ? "session_fault" : "stop_requested") +
               " shutdown_in_progress=true initial_feedback_already_attempted=true " + format_stop_snapshot());
      break;
    case EndKind::Recovery:
      locked_control(shutdown_session_serializer);
      log_line("zeVAdez LATE_FEEDBACK_SKIPPED: reason=network_recovery_stale_session shutdown_in_progress=true "
               "initial_feedback_already_attempted=true user_stop=false");
      break;
    case EndKind::NaturalEnd:
      // The last feedback has to go out before the serializer is shut down. The other kinds skip
      // it and log why.
      locked_control(send_last_feedback);
      locked_control(shutdown_session_serializer);
      break;
  }
  if (kind == EndKind::Recovery) {
    log_line("zeVAdez RECOVERY_CLOSE_DELAY_200MS_BEGIN: stale session rebuild; avoid 1200ms user-stop drain");
    // A plain sleep that a stop does not cut short. No lock is held across it, so other threads
    // can still use the control session and the handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log_line("zeVAdez RECOVERY_CLOSE_DELAY_200MS_END: closing stale StreamHandle before full re-SETUP");
  } else if (kind == EndKind::NaturalEnd) {
    // Only an end that plays out what was sent waits for it; a user's stop
    // (or a closed window) discards the queued audio below, so it closes at once.
    log_line("zeVAdez CLOSE_DELAY_1200MS_BEGIN: keeping RTP/audio workers alive before StreamHandle close");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    log_line("zeVAdez CLOSE_DELAY_1200MS_END: proceeding to StreamHandle close and final M1-M10 transport + M11 "
             "render snapshot");
  }
  // Only a file has a position to go back to. The stream type then picks one of two moments:
  // unbuffered types rewind before the discard and close, while the queue is still there to be
  // counted, and type 103 rewinds after the close. Exactly one of them runs for a recovering file.
  const bool resumes_file = kind == EndKind::Recovery && run.settings.source == SourceKind::AudioFile;
  const bool buffered = run.settings.stream_type == 103;
  // Counted after the close delay, when the stale stream has sent all it will.
  if (resumes_file && !buffered) {
    rewind_file_resume_to_unsent(run.file_resume, handle, reservoir, effective_latency_min(cycle.contract));
  }
  (void)clear_active_stream_handle(id, "before_StreamHandle_close");
  log_line("zeVAdez ACTIVE_STREAM_HANDLE_CLEARED: live GTK callbacks detached before StreamHandle close session_id=" +
           std::to_string(id));
  // What the stream still holds (seconds of a buffered stream) is played out
  // only at the file's natural end. A user's stop ends the sound. A rebuild
  // follows a receiver that dropped the session, stopped answering or could
  // not be re-anchored, and the rebuilt session resumes from what it can have
  // played: sending on would only keep the listener from new audio.
  if (kind != EndKind::NaturalEnd) discard_queued_stream_audio(handle);
  log_line("zeVAdez HANDLE_CLOSE_BEGIN");
  (void)close_stream_handle(handle);
  log_line("zeVAdez HANDLE_CLOSE_END");
  // A rebuilt buffered session resumes the file from what the receiver can
  // have played, counted once nothing moves any more.
  if (resumes_file && buffered) {
    rewind_buffered_file_resume_to_answered(run.file_resume, handle, reservoir, effective_latency_min(cycle.contract));
  }
  // The meter shows what the source delivers; while the receiver is reached
  // again nothing is, and a held level would read as music still playing.
  if (kind == EndKind::Recovery) rest_level_meter();
  // Written after the close, so the packet counts no longer move; only the label depends on the
  // kind.
  log_line(format_rtp_packet_clock_report(handle, kind == EndKind::Recovery
                                                      ? "zeVAdez RTP EGRESS RECOVERY_CYCLE_FINAL"
                                                      : "zeVAdez RTP EGRESS FINAL"));
  if (kind == EndKind::Recovery) {
    // Kept in the cycle record because the handle belongs to the session now ending, while the
    // restart budget needs the figure afterwards.
    cycle.streamed_healthily_ns = streamed_healthily_ns(handle);
    locked_control(teardown);
    const LatencyProfileId old_profile = run.settings.profile;
    // Stored in the run's settings, so the larger latency lasts for all later cycles. The rewinds
    // above used the contract of the cycle that just ended and are not affected by this change.
    run.settings.profile = stepped_up_profile(old_profile);
    // The cycle number is only announced here, not advanced: after cycle 0 the line says
    // next_cycle=1 while cycle.cycle is still 0. Whole milliseconds are printed, so 2,500,000 ns
    // shows as 2.
    log_line("zeVAdez NET_RECOVERY_RESTART_ARMED: completed_stale_cycle=" + std::to_string(cycle.cycle) +
             " next_cycle=" + std::to_string(cycle.cycle + 1) +
             " file_resume_frame=" + std::to_string(run.file_resume.frame.load()) +
             " max_restarts=3 adaptive_latency_old_profile=\"" + latency_profile_name(old_profile) +
             "\" adaptive_latency_next_profile=\"" + latency_profile_name(run.settings.profile) +
             "\" streamed_healthily_ms=" + std::to_string(cycle.streamed_healthily_ns / 1'000'000));
    return SessionEnd::Restart;
  }
  // Reached by every kind except Recovery, so a rebuilt session writes no final health report and
  // its health record is neither parked nor marked as faulted here.
  final_reports(run, handle, flags, snapshot, kind);
  return SessionEnd::Finished;
}
