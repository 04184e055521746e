// Stream start, the four session threads and the source on the worker thread.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "net/receiver_records.h"
#include "pipeline/latency_profile.h"
#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "playback/worker/active_stream_publication.h"
#include "playback/app_state.h"
#include "playback/health/feedback_heartbeat_thread.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/session_threads.h"
#include "playback/stop_request.h"
#include "playback/worker/stream_start_check.h"
#include "playback/worker/tone_result_sink.h"
#include "playback/worker/worker_connect.h"
#include "playback/worker/worker_lines.h"
#include "playback/worker/worker_session_end.h"
#include "playback/worker/worker_stream.h"
#include "session/buffered_start.h"
#include "session/feedback_request.h"
#include "session/rtp_start.h"
#include "session/session_serializer.h"
#include "sources/paced_file_source.h"
#include "sources/test_tone.h"
#include "sources/wasapi_loopback_capture.h"
#include "sources/wasapi_session_block_sink.h"

namespace {

// Owns the stream's visibility outside the worker: the publication for the
// volume control and the control session's borrowing pointer. On an early
// way out (an exception) it withdraws both and closes the handle before the
// handle is destroyed.
struct StreamHandleGuard {
  // Must be the id given to set_active_stream_handle, since the withdrawal in the destructor is
  // made under it.
  uint64_t session_id;
  StreamHandle& handle;
  // Set to false only after end_stream_session has returned. The refusal returns of
  // run_stream_session leave it true, so they pass through the destructor's clean-up just as an
  // exception does.
  bool open = true;
  // The publication goes first, so that the volume control can no longer reach the handle through
  // it once the handle is being closed. The control session's borrowing pointer goes last, while
  // the handle object still exists.
  ~StreamHandleGuard() {
    if (!open) return;
    (void)clear_active_stream_handle(session_id, "playback_worker_exception");
    (void)close_stream_handle(handle);
    // Cannot deadlock against the worker itself: the locks run_stream_session and initial_feedback
    // take on this mutex sit in inner scopes, which unwind before the guard does.
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    release_control_socket_borrower(g_state.control_session, handle);
  }
};

// Turns the source into the plain number set_packet_refill_source_kind takes. Whatever is neither
// a file nor loopback, the test tone included, becomes 3.
int32_t refill_source_kind(SourceKind source) {
  switch (source) {
    case SourceKind::AudioFile: return 1;
    case SourceKind::WasapiLoopback: return 2;
    default: return 3;
  }
}

// A /feedback to a receiver that stopped answering holds the control session
// (and the heartbeat thread the stop joins) for its whole I/O time-out; the
// stop gave it a short grace, then cut it, wherever the worker was then. Its
// connection is unusable, so the teardown that follows closes the session
// locally instead of sending TEARDOWN.
void log_requests_cut_by_stop() {
  const SocketInterrupt& waits = g_state.control_session.waits;
  const size_t cut = waits.requests_cut_after_grace();
  // A stop that cut no request leaves no line, so the line in a log means that at least one wait
  // ran past its grace.
  if (cut == 0) return;
  log_line("duVUrav STOP_CONTROL_WAIT_CUT: grace_ms=" + std::to_string(waits.bounds().grace.count()) +
           " waits_cut=" + std::to_string(cut));
}

// Sends one /feedback from the worker itself, before the heartbeat thread exists. The outcome goes
// into run.control_health, which the heartbeat then carries on from. A failure does not end the
// session here: the function returns nothing, and the start goes on.
void initial_feedback(WorkerRun& run) {
  std::string text;
  bool ok = false;
  {
    // Held over the protocol step, the request and the health event together, so that no other
    // user of the control session can put a request of its own between them.
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    if (feedback(run.rtsp, text)) {
      // Still a step of the start: a stop cuts its wait at once.
      ok = send_feedback(g_state.control_session, text, SocketWaitKind::CutAtRaise);
      if (ok) note_feedback_ok(run.rtsp);
    }
    // When feedback() refuses the step, nothing is sent and ok is still false, so a refusal is
    // recorded as FeedbackTimeout just like a request that failed.
    apply_control_health_event(run.control_health,
                                ok ? ControlHealthEvent::FeedbackOk : ControlHealthEvent::FeedbackTimeout, text);
  }
  if (!text.empty()) {
    log_line(std::string("zeVAdez INITIAL_FEEDBACK_PROOF: ok=") + (ok ? "true " : "false ") + text + " " +
             format_graph_authority_summary(run.graph, "graph_authority") + " " +
             format_control_health_snapshot(run.control_health, "control_health"));
  }
}

// Works out the frame counts once per cycle. The log lines, the source, the pump and the monitor
// all take them from this one result, so a change of the live settings during the cycle cannot
// leave them with different sizes.
SessionFrames fix_session_frames(const WorkerRun& run, const CycleRecords& cycle) {
  SessionFrames f;
  const int32_t p = profile_index(run);
  if (run.settings.stream_type == 103) {
    // Stream type 103 takes its sizes from the cycle's plan and contract and ignores the live push
    // and prebuffer settings. Requested and effective prebuffer come from different records here
    // and may differ.
    f.source_block_frames = cycle.plan.source_burst_frames;
    f.requested_prebuffer_frames = cycle.plan.accelerated_preroll_frames;
    f.effective_prebuffer_frames = cycle.contract.t103_preroll_frames;
  } else {
    // The floor of 64 keeps a tiny or zero setting from giving an empty block: a push of 32
    // becomes 64, while 480 stays 480.
    f.source_block_frames = std::max<uint64_t>(64, live_push_frames(g_state.playback_control));
    f.requested_prebuffer_frames = live_prebuffer_frames(g_state.playback_control);
    // Only loopback replaces the requested prebuffer, with the value of its latency profile. A
    // file or a tone gets exactly what was requested.
    f.effective_prebuffer_frames = run.settings.source == SourceKind::WasapiLoopback
                                       ? latency_profile_wasapi_prebuffer_frames(p)
                                       : f.requested_prebuffer_frames;
  }
  // A contract without a packet size falls back to 352 frames, about 8 ms at 44100 Hz. Any other
  // value is kept, so 1024 stays 1024.
  f.frames_per_packet = cycle.contract.frames_per_packet == 0 ? 352 : cycle.contract.frames_per_packet;
  return f;
}

void log_buffer_lines(const WorkerRun& run, const CycleRecords& cycle, const SessionFrames& f,
                      SourceReservoir& reservoir, bool isolation) {
  const int32_t p = profile_index(run);
  // Read back from the reservoir, not from the profile, so configure_source_reservoir must have
  // run before this function is called.
  const ProfileCacheTarget target = get_reservoir_cache_target(reservoir);
  log_line(std::string("zeVAdez BUFFER_PROFILE_PARITY: label=") + latency_profile_name(p) +
           " source_push_frames=" + std::to_string(f.source_block_frames) +
           " bridge_egress_frames=" + std::to_string(f.frames_per_packet) +
           " rtp_packet_frames=" + std::to_string(f.frames_per_packet) +
           " requested_prebuffer_frames=" + std::to_string(f.requested_prebuffer_frames) +
           " effective_prebuffer_frames=" + std::to_string(f.effective_prebuffer_frames) +
           " wasapi_profile_prebuffer_frames=" + std::to_string(latency_profile_wasapi_prebuffer_frames(p)) +
           " wasapi_capture_buffer_ms=" + std::to_string(latency_profile_wasapi_capture_buffer_ms(p)) +
           " wasapi_idle_sleep_ms=" + std::to_string(latency_profile_wasapi_idle_sleep_ms(p)) +
           " setup_latency_min=" + std::to_string(cycle.contract.latency_min_frames) +
           " setup_latency_min_serialized=" + std::to_string(effective_latency_min(cycle.contract)) +
           " setup_latency_contract=matches_bplist setup_latency_max=" +
           std::to_string(effective_latency_max(cycle.contract)) +
           " bridge_channel_blocks=512 hanoi_core_capacity_seconds=8 live_latency_governor=enforcing "
           "receiver_latency_guard=serialized_latencyMin_22050_product_floor");
  // The target level and the recovery exit are the same number, cache_frames. The two lower marks
  // come from the same target record, so the four logged values belong together.
  log_line(std::string("zeVAdez REAL_LATENCY_GOVERNOR_ARMED: profile=\"") + latency_profile_name(p) +
           "\" target_core_frames=" + std::to_string(target.cache_frames) +
           " low_watermark_frames=" + std::to_string(target.half_frames) +
           " critical_low_frames=" + std::to_string(target.quarter_frames) +
           " recovery_exit_frames=" + std::to_string(target.cache_frames) +
           " cache_ms=" + std::to_string(target.target_ms) +
           " cache_label=" + (target.tier_label.empty() ? std::string("unknown") : target.tier_label) +
           " hard_recovery_allowed=false bridge_policy=reservoir_to_stream_352 "
           "gentle_pll_policy=bounded_ppm rtp_timestamp_step_preserved=352");
  log_line("zeVAdez WIP016_PUMP_THREAD_CREATE: starting HomePod bridge/translator thread; "
           "rtsp_state_machine_graph_authority owns lifecycle epoch; RTP sender is media-clock slave");
  log_line(std::string("zeVAdez WIP016_GUI_STATUS: Prime-active DDR active; ratio_policy=adaptive_source_specific") +
           (isolation ? "; beta1a5_experiment_isolation=source_prebuffer_only_low_water_engine_forced_off"
                      : "; beta1a5_experiment_isolation=not_requested") +
           "; first ALAC/RTP packet waits until stable common profile gate, then RTP timestamp +=352 inside the "
           "RTSP-authorized Running epoch; no source/capture/feedback/control thread may become master.");
}

// Plays the tone on the calling thread and returns when run_test_tone does. The report is then
// completed with the stop details and sent to the log or to the publisher.
void run_tone_source(WorkerRun& run, StreamHandle& handle, SourceReservoir& reservoir, SessionFlags& flags,
                     const SessionFrames& f) {
  ToneSession tone{reservoir, handle, flags.session_stop, f.effective_prebuffer_frames, f.source_block_frames,
                   f.frames_per_packet, run.settings.tone_channel_mode};
  ToneTestResult result = run_test_tone(tone, steady_tone_clock());
  // The three stop fields are read after the tone has ended, so that they describe the stop that
  // ended it; read earlier, they would miss it.
  result.stop_source = stop_source_text();
  result.stop_detail = stop_detail_text();
  result.stop_audit = format_stop_snapshot();
  const std::string text = format_tone_test_result(result);
  // A cycle that ends for a rebuild is not the end of the session: its report
  // goes to the log only, as its window would open over the main window's
  // controls while the rebuilt session plays.
  if (flags.recovery_requested.load()) {
    log_line(text);
  } else {
    publish_tone_test_result(text);
  }
}

// Walks the file source machine through its opening states, feeds the reservoir until the paced
// source returns, then walks the machine towards Done. Type 103 leaves after the opening states,
// because its pump thread reads the file itself.
void run_file_source(WorkerRun& run, SourceReservoir& reservoir, SessionFlags& flags, const SessionFrames& f) {
  const CapturedPlaySettings& s = run.settings;
  FileSourceMachine& m = run.file_source;
  std::string text;
  transition_file_source(m, FileSourceState::FileIdle, FileSourceState::DecoderOpening, "file_decoder_opening", text);
  transition_file_source(m, FileSourceState::DecoderOpening, FileSourceState::Prebuffering, "file_prebuffering", text);
  log_line(format_file_source_snapshot(m, "duVUrav WIP016H7_FILE_SOURCE_FSM_BEGIN") + " " + text);
  log_line("zeVAdez PUMP_BEGIN source=file paced=true source_block_frames=" + std::to_string(f.source_block_frames) +
           " bridge_egress_frames=" + std::to_string(f.frames_per_packet) +
           " rtp_packet_frames=" + std::to_string(f.frames_per_packet) +
           " requested_prebuffer_frames=" + std::to_string(f.requested_prebuffer_frames) +
           " effective_prebuffer_frames=" + std::to_string(f.effective_prebuffer_frames) +
           " tarn_parity=true graph_owned_clock=true");
  // Returning here does not end the session: the caller goes straight on to join the pump, and
  // that join is where the worker waits while the file plays. The machine stays in the state
  // reached above, and no END line is written.
  if (s.stream_type == 103) {
    log_line("qoT103 SOURCE_THREAD_OWNED_BY_TYPE103_PIPELINE: main thread will not feed live reservoir; pump thread "
             "feeds StreamHandle end-stage SPSC directly.");
    return;
  }
  log_line("duVUrav WIP016E_FILE_SOURCE_ROUTE: route=MediaFoundation_SourceReader_block_pump_if_supported "
           "fallback=legacy_only_when_disabled base=WIP016B no_full_predecode_before_RECORD=true");
  // Blocks the worker for as long as the file is fed. The start position is the resume frame as it
  // stands now, so a rebuilt cycle can go on from a later frame than the first one did; the resume
  // record itself is handed over too.
  run_paced_file_source(s.audio_file_path, run.file_block_pump, reservoir, g_state.playback_control,
                        f.source_block_frames, f.effective_prebuffer_frames, flags.session_stop,
                        run.file_resume.frame.load(), &run.file_resume, s.loop_audio_file, &run.file_decode_ahead);
  // Emptied so that the END line does not repeat the text of the opening transitions.
  text.clear();
  // Lets the machine catch up from the reservoir's counters, as it was not moved in this function
  // while the file was being fed. The branches below act on the state this update arrives at.
  auto_update_file_source(m, reservoir_core_frames(reservoir), reservoir.ingress_frames.load(),
                          reservoir.bridged_frames.load(), text);
  if (m.state == FileSourceState::MediaPacedFeeding) {
    // The paced source gives no result that is looked at here, so the stop flag decides: set means
    // the feed was cut short and goes through DecoderDraining, clear means the file ran to its
    // end.
    if (flags.session_stop.load()) {
      transition_file_source(m, FileSourceState::MediaPacedFeeding, FileSourceState::DecoderDraining, "stop_requested",
                             text);
    } else {
      transition_file_source(m, FileSourceState::MediaPacedFeeding, FileSourceState::EofReached, "natural_eof", text);
    }
  }
  if (m.state == FileSourceState::DecoderDraining) {
    transition_file_source(m, FileSourceState::DecoderDraining, FileSourceState::Done, "source_stopped", text);
  } else if (m.state == FileSourceState::EofReached) {
    // Passes 0 as the core level, where the first update passed the measured one. Done follows
    // only if the machine answers with QueueDrained; otherwise it keeps the state this update
    // left, and the END line shows that.
    auto_update_file_source(m, 0, reservoir.ingress_frames.load(), reservoir.bridged_frames.load(), text);
    if (m.state == FileSourceState::QueueDrained) {
      transition_file_source(m, FileSourceState::QueueDrained, FileSourceState::Done, "eof_queue_drained", text);
    }
  }
  log_line(format_file_source_snapshot(m, "duVUrav WIP016H7_FILE_SOURCE_FSM_END") + " " + text);
}

// Runs loopback capture on the worker thread. Each captured block goes through the sink, which
// holds the reservoir, the source machine and the stop flag, and the function returns when the
// capture does.
void run_capture_source(WorkerRun& run, StreamHandle& handle, SourceReservoir& reservoir, SessionFlags& flags,
                        const SessionFrames& f) {
  const int32_t p = profile_index(run);
  WasapiCaptureConfig config;
  init_wasapi_capture_config(config);
  config.device_index = run.args.endpoint_index;
  // Rate and channel count are fixed, not taken from the endpoint. At this rate a block of 441
  // frames covers 10 ms.
  config.sample_rate = 44100;
  config.channels = 2;
  config.source_block_frames = static_cast<uint32_t>(f.source_block_frames);
  config.capture_buffer_ms = latency_profile_wasapi_capture_buffer_ms(p);
  config.idle_sleep_ms = latency_profile_wasapi_idle_sleep_ms(p);
  // Rebinding is switched on with a limit of 15000 ms, that is 15 seconds.
  config.hot_rebind = true;
  config.rebind_timeout_ms = 15000;
  config.log_sink = [](const std::string& line) { log_line(line); };
  WasapiSourceMachine& m = run.wasapi_source;
  std::string text;
  // These four transitions are made before the capture is called, so the BEGIN line says nothing
  // about whether the device opened. A failure shows up afterwards in result.error and moves the
  // machine through fail_wasapi_source.
  transition_wasapi_source(m, WasapiSourceState::SourceIdle, WasapiSourceState::EndpointSelected,
                           "wasapi_endpoint_selected", text);
  transition_wasapi_source(m, WasapiSourceState::EndpointSelected, WasapiSourceState::AudioClientOpening,
                           "wasapi_audio_client_opening", text);
  transition_wasapi_source(m, WasapiSourceState::AudioClientOpening, WasapiSourceState::FormatResolved,
                           "wasapi_format_resolved_by_backend", text);
  transition_wasapi_source(m, WasapiSourceState::FormatResolved, WasapiSourceState::LoopbackStarted,
                           "wasapi_loopback_started", text);
  log_line(format_wasapi_source_snapshot(m, "duVUrav WIP016H7_WASAPI_SOURCE_FSM_BEGIN") + " " + text);
  enable_wasapi_latency_governor(handle, std::string("legacy_reservoir_wasapi_observe_only_if_handle_worker_used"));
  log_line("zeVAdez PUMP_BEGIN source=wasapi endpoint_ordinal=" + std::to_string(run.args.endpoint_index) +
           " source_block_frames=" + std::to_string(f.source_block_frames) +
           " requested_prebuffer_frames=" + std::to_string(f.requested_prebuffer_frames) +
           " effective_wasapi_prebuffer_frames=" + std::to_string(f.effective_prebuffer_frames) +
           " wasapi_capture_buffer_ms=" + std::to_string(config.capture_buffer_ms) +
           " wasapi_idle_sleep_ms=" + std::to_string(config.idle_sleep_ms) +
           " target_frames=2816 soft_high_frames=4224 hard_high_frames=5632 emergency_high_frames=11025");
  // The sink and its lambda borrow objects that outlive the capture call: the handle and the
  // reservoir belong to run_stream_session, the machine to the run. The callback below borrows the
  // sink in turn, so the sink must stay declared before the call.
  WasapiSessionBlockSink sink{flags.last_source_generation,
                              [&handle](uint64_t generation, uint64_t device_generation, const std::string& reason) {
                                // Passes a change of source or device generation on to the stream
                                // handle, so that its source epoch restarts along with the
                                // capture's.
                                reset_wasapi_source_epoch(handle, generation, device_generation, reason);
                              },
                              reservoir,
                              m,
                              flags.session_stop,
                              [](const std::string& line) { log_line(line); }};
  const WasapiCaptureResult result = run_wasapi_loopback_capture(
      config, flags.session_stop,
      [&sink](std::vector<int16_t>& samples, uint32_t rate, uint16_t channels, const qom::WasapiLoopbackBlockInfo& info) {
        return on_wasapi_loopback_block(sink, samples, rate, channels, info);
      });
  // Set on success and on error alike, before the result is examined, so that a consumer of the
  // reservoir is told in both cases that no more blocks will come.
  reservoir.producer_done.exchange(true);
  text.clear();
  if (!result.error.empty()) {
    fail_wasapi_source(m, result.error, text);
  } else {
    auto_update_wasapi_source(m, result.frames, result.samples != 0 ? 0.001 : 0.0, text);
  }
  log_line(format_wasapi_source_snapshot(m, "duVUrav WIP016H7_WASAPI_SOURCE_FSM_END") + " " + text);
  log_line("WASAPI capture finished callbacks=" + std::to_string(result.callbacks) +
           " frames=" + std::to_string(result.frames) + " samples=" + std::to_string(result.samples) +
           (result.error.empty() ? std::string() : " error=" + result.error));
}

// A refusal between the stream's creation and its threads: the run ends here.
SessionEnd refuse_start(const char* detail, const std::string& lines) {
  // The stop is raised first, with the detail as its cause, and the control session is ended last.
  // Both callers have released control_session_mutex by then, and must, in case ending the session
  // needs it.
  request_stop(StopSource::SetupRecordAbort, detail);
  log_if_any(lines);
  end_control_session(true);
  return SessionEnd::EndRun;
}

}  // namespace

// Plays one cycle: creates the stream, publishes it, moves the protocol and the graph to running,
// starts the threads and runs the source on this thread. The threads borrow the handle, flags and
// reservoir from this stack frame, so they must be joined before it is left. A refused start
// returns EndRun; otherwise end_stream_session decides the result.
SessionEnd run_stream_session(WorkerRun& run, CycleRecords& cycle) {
  const CapturedPlaySettings& s = run.settings;
  const uint64_t id = run.args.session_id;
  const bool buffered = s.stream_type == 103;
  StreamHandle handle;
  // Declared after the handle, so it is destroyed before it and can still close it.
  StreamHandleGuard guard{id, handle};

  log_line(std::string("zeVAdez START_STREAM_BEGIN: before ") +
           (buffered ? "start_streaming_buffered_owned" : "start_streaming_live_owned"));
  bool started = false;
  {
    // The check shares the lock with the start, so it judges the control session exactly as the
    // start left it.
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    if (buffered) {
      start_streaming_buffered_owned(&g_state.control_session, cycle.result, cycle.text, handle);
    } else {
      start_streaming_live_owned(g_state.control_session, cycle.result, cycle.text, handle);
    }
    started = stream_start_took(g_state.control_session, handle);
  }
  if (!started) {
    // The gate refused: an inert handle would keep /feedback going with no
    // audio until the user stopped, a failure shown as success.
    cycle.text += "zeVAdez RTP_START_REFUSED_ABORT: start gate refused the stream handle; no RTP will be sent; "
                  "teardown_and_stop=true\n";
    return refuse_start("rtp_start_gate_refused_inert_stream_handle", cycle.text);
  }
  log_line("zeVAdez START_STREAM_END: stream handle created; M1 waits for first ALAC packet");

  set_packet_refill_source_kind(handle, refill_source_kind(s.source));
  // Done before the handle is published. Afterwards, this call could overwrite a newer volume that
  // the user had just set through the volume control.
  set_volume(handle, live_source_gain(g_state.playback_control));
  // Both conditions are needed: a tone or loopback session with the same profile gets false.
  const bool isolation = s.source == SourceKind::AudioFile && s.profile == LatencyProfileId::Experiment30ms;
  configure_experiment30_isolation(handle, isolation);
  log_line(std::string("duVUrav_RC1 EXPERIMENT_ISOLATION_SESSION_CONFIGURED: requested=") + bool_text(isolation) +
           " engine_enabled=false source=" + source_kind_name(s.source) + " profile=\"" +
           latency_profile_name(profile_index(run)) +
           "\" rollback_base=beta1A3_excluding_A4 shared_graph=stable_common packet_spsc_policy=normal_profile_path "
           "ddr_asrc_policy=adaptive_source_specific experiment_scope=source_prebuffer_request_only "
           "true_30ms_graph_claim=false no_low_water_fsm=true no_startup_rtp_hold=true no_experiment_clean_stop=true");
  // From here on other code can reach a handle that lives on this stack, so each way out has to
  // withdraw it before the function returns.
  set_active_stream_handle(id, &handle);
  log_line("zeVAdez ACTIVE_STREAM_HANDLE_SET: live GTK volume callback now reaches StreamHandle::set_volume");
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    mark_serializer_streaming(g_state.control_session, cycle.text);
  }
  std::string machine;
  // The publication is withdrawn at once on a refusal, under its own reason. The guard asks for it
  // again on return and ignores the answer.
  if (!start_playing(run.rtsp, machine)) {
    (void)clear_active_stream_handle(id, "start_playing_refused");
    return refuse_start("tarn_rtsp_state_machine_start_playing_reject", machine);
  }
  log_if_any(machine);
  // The graph enters running only after the protocol has accepted playing, and takes the stream's
  // first sequence number and timestamp as its starting point.
  start_running(run.graph, cycle.result.first_rtp_seq, cycle.result.first_rtp_timestamp,
                "stream_handle_created_and_rtsp_state_playing");
  log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_PLAYING"));
  log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_RUNNING"));
  log_if_any(cycle.text);
  // The collected lines have just been logged. The same record goes on to end_stream_session, and
  // without this they could be logged twice.
  cycle.text.clear();
  // Comes before the heartbeat thread is created, so the two cannot both be working on the
  // protocol state and control health at this point.
  initial_feedback(run);

  SessionFlags flags;
  SourceReservoir reservoir;
  const SessionFrames frames = fix_session_frames(run, cycle);
  // Declared after the flags and the reservoir, so on an exception the thread set is destroyed
  // while everything its threads borrow still exists.
  SessionThreadSet threads(flags.session_stop);
  // Has to come before the first thread starts. The stop watch is given this flag, and a later
  // store of false could wipe out a stop that it had already passed on.
  flags.session_stop.store(false);
  log_line(std::string("duVUrav WIP016_GLOBAL_MASTER_GRAPH_AUTHORITY_POLICY: enabled=") +
           bool_text(!env_flag("DUVURAV_WIN015C11_DISABLE_GRAPH_GOVERNED_HANOI_DDR")) +
           " owner=graph_authority ddr_governed=true source_threads_are_slaves=true " +
           format_graph_authority_summary(run.graph, "graph_authority"));

  // Each stop flag is put into the set before its thread is created, so the set never holds one of
  // these running threads without the flag that ends it.
  threads.watch.stop_flag = &flags.watch_stop;
  threads.watch.thread = std::thread(stop_watch_thread, StopWatchContext{flags.session_stop, flags.watch_stop});
  threads.heartbeat.stop_flag = &flags.heartbeat_stop;
  threads.heartbeat.thread = std::thread(
      feedback_heartbeat_thread,
      FeedbackHeartbeatContext{run.rtsp, run.graph, flags.heartbeat_stop, flags.session_stop, flags.interval_ms,
                               flags.attempts, flags.ok_count, flags.fail_streak, run.control_health, flags.fail_count,
                               handle, flags.recovery_requested});
  log_line("Selected receiver: " + format_receiver_record(run.receiver));
  // The plain line is left out when a stop is already pending, so the user is not told of a
  // reconnection that is about to end. The mark is cleared in both cases and cannot carry over to
  // the next cycle.
  if (run.reconnecting && !g_state.stop.load()) {
    log_plain_line(plain_reconnected_line(worker_endpoint_text(run.receiver, s.prefer_ipv6)));
  }
  run.reconnecting = false;
  log_line(std::string("Playback source: ") + source_kind_name(s.source) +
           " buffer=" + latency_profile_name(profile_index(run)));
  if (buffered) {
    set_session_health_accelerated_preroll(run.health);
  } else {
    set_session_health_running(run.health);
  }
  // Must precede the pump, the monitor and the source, which all use the reservoir, and
  // log_buffer_lines, which reads its cache target back.
  configure_source_reservoir(reservoir, plan_profile_initial_cache(profile_index(run), s.source,
                                                                   static_cast<uint32_t>(frames.frames_per_packet)));
  {
    std::lock_guard<std::mutex> lock(reservoir.mutex);
    log_line(format_topology_buffer_stats("zeVAdez TOPOLOGY 00 INIT", reservoir.fifo, reservoir.core));
  }
  log_buffer_lines(run, cycle, frames, reservoir, isolation);
  threads.monitor.stop_flag = &flags.monitor_stop;
  // The context is filled by position, and several neighbours have the same type, so a swapped
  // pair could still compile. The packet size is passed twice on purpose of the layout: it fills
  // two separate fields.
  threads.monitor.thread = std::thread(
      master_clock_graph_health_thread,
      HealthMonitorContext{run.graph, handle, flags.attempts, flags.ok_count, flags.fail_count, s.profile,
                           flags.monitor_stop, flags.session_stop, id, s.source, reservoir, flags.fail_streak,
                           flags.recovery_requested, frames.frames_per_packet, frames.effective_prebuffer_frames,
                           run.buffer_governor, flags.windows, flags.risk_windows, flags.max_render_risk_streak,
                           flags.render_healthy, flags.render_proof_text, frames.frames_per_packet, run.rtsp});
  // Started before the source, so the consumer already exists when the first block reaches the
  // reservoir. No stop_flag is assigned here, unlike for the other three threads; the pump gets
  // session_stop through its context.
  threads.pump.thread = std::thread(
      pump_thread_main, PumpThreadContext{buffered, s.audio_file_path, handle, reservoir, cycle.plan,
                                          flags.session_stop, run.file_resume.frame, frames.frames_per_packet,
                                          frames.effective_prebuffer_frames, &run.file_decode_ahead});

  // The chosen source occupies the worker until it ends. The default branch takes files and any
  // kind without a case of its own.
  switch (s.source) {
    case SourceKind::TestTone: run_tone_source(run, handle, reservoir, flags, frames); break;
    case SourceKind::WasapiLoopback: run_capture_source(run, handle, reservoir, flags, frames); break;
    default: run_file_source(run, reservoir, flags, frames); break;
  }

  log_line("zeVAdez PUMP_JOIN_BEGIN");
  // Joined first, while the watch and the heartbeat still run: a stop can still reach
  // session_stop, and /feedback goes on, as long as the pump is finishing.
  threads.pump.stop_and_join();
  log_line("zeVAdez PUMP_JOIN_END");
  // The monitor goes next, before the protocol state it was given is moved to tearing down.
  threads.monitor.stop_and_join();
  std::string down;
  set_tearing_down(run.rtsp, down, g_state.stop.load() ? "user_or_source_stop" : "session_exit_cleanup");
  log_if_any(down);
  log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_BEFORE_DISCONNECT"));
  threads.watch.stop_and_join();
  threads.heartbeat.stop_and_join();
  // Asked only after the heartbeat has been joined, so that a request of its own that was cut is
  // already in the count.
  if (g_state.stop.load()) log_requests_cut_by_stop();
  log_line("zeVAdez FEEDBACK_HEARTBEAT_SUMMARY: attempts=" + std::to_string(flags.attempts.load()) +
           " ok=" + std::to_string(flags.ok_count.load()) + " fail=" + std::to_string(flags.fail_count.load()) +
           " fail_streak=" + std::to_string(flags.fail_streak.load()) +
           " final_backoff_ms=" + std::to_string(flags.interval_ms) +
           " recovery_requested=" + bool_text(flags.recovery_requested.load()) + " stopped_before_control_shutdown=true");
  // All four threads are joined by now, so the teardown has the handle, the reservoir and the
  // flags to itself as far as this session's threads go.
  const SessionEnd end = end_stream_session(run, cycle, handle, reservoir, flags);
  // Cleared only after the teardown has returned: if it throws, the guard still withdraws and
  // closes the handle.
  guard.open = false;
  return end;
}
