/*
 * Fills a StreamHandle with what a session needs before audio flows, and carries the later
 * switches for latency control and source changes. Binding runs the data path first (epoch, stream
 * type, key, encoder, UDP socket) and then adds the control route. The governor functions share
 * the handle's atomic threshold, action and trim fields. Queue state, the refill kind and the
 * ownership flags change under the handle's mutex, which those functions take themselves, so a
 * caller must not already hold it. Most steps also leave a trace or log line describing the
 * resulting state.
 */
#include "pipeline/stream_binding.h"

#include <algorithm>

#include "core/env.h"
#include "pipeline/latency_creep.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "net/endpoint.h"
#include "alac/lane_mode.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_datagram.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// Eight seconds at 44100 frames per second; the smallest preroll the type 103 queue limits are
// sized for.
constexpr uint64_t kBufferedPrerollFloor = 352800;

// Falls back to IPv4 when no endpoint can be made from the address, so callers have a family to
// store even for an empty destination.
int family_of(const std::string& address, uint16_t port) {
  const std::optional<NetworkEndpoint> endpoint = make_endpoint(address, port, "");
  return endpoint ? endpoint->family : kFamilyIpv4;
}

// Normalizes the settings before they reach the handle: stream type 0 becomes 96, any payload type
// but 106 becomes 96, and the preroll is dropped unless the type is 103. A burst rate of 0 means
// 3000, and a nonzero one is raised to at least 1000, so 500 becomes 1000.
void apply_stream_type(StreamHandle& h, const StreamDataPathSettings& d) {
  h.stream_type = d.stream_type == 0 ? 96 : static_cast<uint32_t>(d.stream_type);
  h.rtp_payload_type = d.payload_type == 106 ? 106 : 96;
  h.t103_preroll_frames = h.stream_type == 103 ? d.t103_preroll_frames : 0;
  h.t103_burst_rate_x1000 = std::max<uint32_t>(d.t103_burst_rate_x1000 == 0 ? 3000 : d.t103_burst_rate_x1000, 1000);
  h.pacing.max_lateness_ns = rtp_max_lateness_ns(d.receiver_latency_frames);
  // Other stream types keep the queue limits the handle already has. Below, limits are only
  // raised, so a larger existing limit survives.
  if (h.stream_type != 103) return;
  // The floor affects queue sizing only; h.t103_preroll_frames keeps the requested value. A
  // preroll of 0 gives limits of at least 352800 + 352800 = 705600 PCM frames and 352800 + 705600
  // = 1058400 homepod frames; a preroll of 441000 gives 793800 and 1146600.
  const uint64_t preroll = std::max<uint64_t>(h.t103_preroll_frames, kBufferedPrerollFloor);
  h.pcm_queue_capacity_blocks = std::max<uint64_t>(h.pcm_queue_capacity_blocks, 4096);
  h.homepod_queue_capacity_blocks = std::max<uint64_t>(h.homepod_queue_capacity_blocks, 8192);
  h.pcm_queue_max_frames = std::max<uint64_t>(h.pcm_queue_max_frames, preroll + 352800);
  h.homepod_queue_max_frames = std::max<uint64_t>(h.homepod_queue_max_frames, preroll + 705600);
  hot_path_trace_sink("qoT103 END_STAGE_SPSC_DUAL_RING_CONFIG: stream_type=103 broadcaster_queue_capacity=" +
                      std::to_string(h.pcm_queue_capacity_blocks) + " homepod_queue_capacity=" +
                      std::to_string(h.homepod_queue_capacity_blocks) + " broadcaster_max_frames=" +
                      std::to_string(h.pcm_queue_max_frames) + " homepod_max_frames=" +
                      std::to_string(h.homepod_queue_max_frames));
}

// Reads mostly the handle, not the settings, so the destination, socket result, encoder and epoch
// must be in place before it is called.
std::string route_summary(const StreamHandle& h, const StreamDataPathSettings& d, uint32_t frames_per_packet) {
  return std::string("route=owned_stream_handle_data_path ") +
         format_local_bind(h.data_destination_family, h.local_data_port) +
         " dst=" + format_address_port(h.data_destination, h.data_port) +
         " setup2_data_port=" + std::to_string(h.data_port) + " socket_bound=" + bool_text(h.sender_enabled) +
         " sender_thread=pending_until_first_alac_packet setup_record_spf=" + std::to_string(frames_per_packet) +
         " airplay_stream_type=" + std::to_string(h.stream_type) +
         " airplay_mode=" + (h.stream_type == 103 ? "type103_buffered" : "type96_realtime") +
         " t103_preroll_frames=" + std::to_string(h.t103_preroll_frames) +
         " t103_burst_rate_x1000=" + std::to_string(h.t103_burst_rate_x1000) +
         " rtp_audio_payload_type=" + std::to_string(h.rtp_payload_type) +
         " rtp_payload_type_probe=" + (h.rtp_payload_type == 106 ? "pt106_experimental" : "pt96_default") +
         " force_own_alac352=" + bool_text(d.force_own_alac352) + " mode_index=" + std::to_string(d.lane_mode) +
         " alac_lane=" + alac_lane_mode_policy_name(d.lane_mode) + " gui_authority=true env_override_applied=false" +
         " alac_encoder=" + (handle_encoder_available(h) ? handle_encoder_backend(h) : std::string("unavailable")) +
         " epoch_seq=" + std::to_string(h.epoch.sequence) + " epoch_timestamp=" + std::to_string(h.epoch.timestamp) +
         " epoch_ssrc=" + hex32_text(h.epoch.ssrc) + " epoch_source=" + h.epoch.source_text;
}

// The schema is ensured first so that it precedes the entry. The text is joined directly to the
// number, so event_and_keys has to begin with a space.
void write_latcreep_config_line(const std::string& event_and_keys) {
  ensure_latcreep_schema_logged();
  append_latcreep_log_line("epoch_unix_ns_qpc_calibrated=" + std::to_string(epoch_unix_ns_qpc()) + event_and_keys);
}

}  // namespace

// The order matters: the encoder must exist before the cache slots are sized, the proof must be
// copied before its fields are edited, and the route summary comes last because it reports the
// results of the earlier steps.
void configure_stream_data_path(StreamHandle& h, const StreamDataPathSettings& d) {
  h.epoch = d.epoch;
  h.next_sequence = d.epoch.sequence;
  h.next_timestamp = d.epoch.timestamp;
  apply_stream_type(h, d);
  h.stream_key = d.stream_key;
  h.key_present = true;
  // Zero and negative values are replaced before the cast; -1 cast directly would become
  // 4294967295 frames.
  const uint32_t frames_per_packet = d.frames_per_packet <= 0 ? 352 : static_cast<uint32_t>(d.frames_per_packet);
  // The handle may be configured again, so the previous encoder is released before its pointer is
  // overwritten.
  destroy_alac_lane_encoder(h.alac_encoder);
  h.alac_encoder = create_alac_lane_encoder(44100, 2, frames_per_packet, d.force_own_alac352, d.lane_mode);
  // The slot size is the new encoder's largest packet plus the RTP wire overhead, so another lane
  // mode or packet length can change it.
  size_rtx_cache_slots(alac_lane_max_packet_bytes(*h.alac_encoder) + kRtpWireOverhead);
  // The proof edits further down are made on top of this copy; moved above it, they would be
  // overwritten.
  copy_assign_transport_chain_proof(h.proof, d.proof);
  if (!handle_encoder_available(h)) {
    h.proof.m2_text = "ALAC encoder unavailable; refusing to mark M2 audio-renderable. " + handle_encoder_last_error(h);
  }
  h.proof.m9 = true;
  h.proof.m9_text = "owned_kpp_stream_handle=true legacy_sender_present=false fallback_route_enabled=false";
  h.data_destination = d.data_address;
  h.data_port = d.data_port;
  h.data_destination_family = family_of(d.data_address, d.data_port);
  // The conditions short-circuit: with an empty address or port 0 no socket is opened and the
  // sender stays disabled. The family is worked out just above because the socket is opened for
  // it.
  h.sender_enabled = !d.data_address.empty() && d.data_port != 0 &&
                     open_udp_socket(h.data_socket, h.local_data_port, UdpSocketRole::RtpData,
                                     h.data_destination_family);
  // Stays false even when the socket opened: the summary still reports the sender thread as
  // pending until the first ALAC packet.
  h.proof.m1 = false;
  h.proof.m1_text = route_summary(h, d, frames_per_packet);
}

// The data path goes first because it copies the settings' proof into the handle, and the control
// route is then appended to that proof's m4 text.
void bind_stream_handle_session(StreamHandle& h, const StreamDataPathSettings& d, const StreamControlSettings& c) {
  configure_stream_data_path(h, d);
  h.control_destination = c.control_address;
  h.control_port = c.control_port;
  h.control_destination_family = family_of(c.control_address, c.control_port);
  h.local_control_port = c.local_control_port;
  // The control socket is not opened here; the caller supplies it, with -1 meaning none.
  h.control_socket = c.control_socket;
  // Needs a complete control route, and the environment switch can still turn it off. This is
  // decided once per bind, so changing the variable later has no effect on a bound session.
  h.periodic_pt84_armed = !c.control_address.empty() && c.control_port != 0 && c.control_socket != -1 &&
                          !env_flag_exact("DUVURAV_DISABLE_PERIODIC_PT84_IN_RTP_THREAD");
  h.proof.m4_text += std::string(" zeVAdez_PERIODIC_PT84_ARMED=") + bool_text(h.periodic_pt84_armed) +
                     " periodic_pt84_hotpath_default=enabled_RC2A6"
                     " disable_escape=DUVURAV_DISABLE_PERIODIC_PT84_IN_RTP_THREAD interval_rtp_frames=44100"
                     " control_dst=" + format_address_port(h.control_destination, h.control_port) + " " +
                     format_local_bind(h.control_destination_family, h.local_control_port);
}

// Takes effect only before the audio worker starts; afterwards the request is traced but not
// applied. Kinds are clamped to 0..3, so -1 becomes 0 and 7 becomes 3. The source-stage bridge
// reads the kind once at its start, with 2 selecting capture pacing, so it must be set before the
// bridge runs.
void set_packet_refill_source_kind(StreamHandle& h, int32_t kind) {
  const uint32_t k = static_cast<uint32_t>(std::clamp(kind, 0, 3));
  bool running = false;
  uint32_t held = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    running = h.audio_worker_started;
    if (!running) h.packet_refill_source_kind = k;
    // Read back under the same lock so the trace shows the kind in force: asking for 2 on a
    // running worker that holds 0 traces 0 as applied.
    held = h.packet_refill_source_kind;
  }
  hot_path_trace_sink("duVUrav RC2FINAL_COMMON_PACKET_REFILL_SOURCE_CONFIG: requested_source_kind=" +
                      std::to_string(kind) + " applied_source_kind=" + std::to_string(held) +
                      " worker_already_running=" + bool_text(running) + " applies_before_first_pcm_only=true");
}

// The request is only traced; either value resets the state to its defaults.
void configure_experiment30_isolation(StreamHandle& h, bool requested) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.experiment30 = Experiment30State{};
    h.experiment30_inflight_frames = 0;
  }
  // The in-flight count has just dropped to 0, so threads waiting on progress need to look again.
  h.progress_cv.notify_all();
  hot_path_trace_sink(std::string("duVUrav_RC1 EXPERIMENT30_ISOLATION_RUNTIME_CONFIG: requested=") +
                      bool_text(requested) +
                      " engine_enabled=false compiled_engine_policy=forced_off_phase1 stable_common_graph=true"
                      " normal_packet_spsc_default=512 normal_ddr_asrc_unchanged=true"
                      " source_prebuffer_request_only=true true_30ms_graph_claim=false"
                      " session_state_reset=true rtp_timestamp_step_preserved=352 rtp_seq_step_preserved=1");
}

void mark_experiment30_survival_pass(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.experiment30.enabled) h.experiment30.survival_ever_passed = true;
}

// The log text repeats the thresholds passed here as literals, with milliseconds at 44100 Hz (2816
// frames / 44.1 = 63.855 ms), so a changed threshold must be changed in both places. Ownership is
// set second, which also clears the action and trim count.
void enable_wasapi_latency_governor(StreamHandle& h, const std::optional<std::string>& context) {
  configure_wasapi_latency_governor(h, true, 2816, 4224, 5632, 11025);
  set_governor_graph_owned(h, true);
  log_line("duVUrav WIP016H11J_WASAPI_LATENCY_GOVERNOR_ENABLE: source=WASAPI_Loopback context=" +
           context.value_or("unknown") +
           " bottom_frames=0 target_frames=2816 target_ms=63.855 soft_high_frames=4224 soft_high_ms=95.782"
           " hard_high_frames=5632 hard_high_ms=127.710 emergency_high_frames=11025 emergency_high_ms=250.000"
           " graph_owned_decision_owner=RuntimeBufferGovernorMachine streamhandle_is_ddr_actuator=true"
           " receiver_pll_advisory_sensor=true audio_file_no_trim=true test_tone_no_trim=true"
           " trim_oldest_live_source_before_alac_rtp=true rtp_timestamp_step_preserved=352");
}

// Stores the thresholds exactly as given, zeros included, and restarts the trim counters whether
// enabling or disabling.
void configure_wasapi_latency_governor(StreamHandle& h, bool enabled, uint64_t target, uint64_t soft_high,
                                       uint64_t hard_high, uint64_t emergency_high) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.wasapi_governor_enabled = enabled;
  h.governor.target_frames.store(target, kRelaxed);
  h.governor.soft_high_frames.store(soft_high, kRelaxed);
  h.governor.hard_high_frames.store(hard_high, kRelaxed);
  h.governor.emergency_high_frames.store(emergency_high, kRelaxed);
  for (std::atomic<uint64_t>* f : {&h.live.wasapi_trimmed_frames, &h.live.wasapi_trim_events,
                                   &h.live.wasapi_emergency_rebase_events}) {
    f->store(0, kRelaxed);
  }
  h.live.governor_cache_action.store("observe", kRelaxed);
  const std::string thresholds = " bottom_frames=0 target_frames=" + std::to_string(target) +
                                 " soft_high_frames=" + std::to_string(soft_high) + " hard_high_frames=" +
                                 std::to_string(hard_high) + " emergency_high_frames=" + std::to_string(emergency_high);
  hot_path_trace_sink(std::string("duVUrav WIP016H11J_WASAPI_LATENCY_GOVERNOR_CONFIG: enabled=") + bool_text(enabled) +
                      thresholds + " source_specific=wasapi_loopback_only audio_file_no_trim=true test_tone_no_trim=true"
                      " trim_boundary=oldest_live_source_frames_before_ALAC_RTP rtp_timestamp_step_preserved=352");
  // Disabling leaves the trace line above but no entry in the latency creep log.
  if (!enabled) return;
  write_latcreep_config_line((" event=WIP016H11L_LATCREEP_CONFIG source=WASAPI_Loopback" + thresholds +
                              " audio_file_no_trim=true test_tone_no_trim=true rtp_timestamp_step_preserved=352")
                                 );
}

void set_governor_graph_owned(StreamHandle& h, bool owned) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.governor_graph_owned = owned;
  }
  // A decision left from before the change of ownership is cleared, whichever way ownership goes.
  h.governor.action.store(0, kRelaxed);
  h.governor.trim_frames.store(0, kRelaxed);
  hot_path_trace_sink(std::string("duVUrav WIP016H11K_GRAPH_OWNED_WASAPI_GOVERNOR_CONFIG: graph_owned=") +
                      bool_text(owned) +
                      " runtime_buffer_governor_is_decision_owner=true streamhandle_is_ddr_actuator=true"
                      " receiver_pll_advisory_only_by_default=true global_master_graph_authorizes_trim=true");
  write_latcreep_config_line((std::string(" event=WIP016H11L_LATCREEP_GRAPH_GOVERNOR_CONFIG graph_owned=") +
                              bool_text(owned) +
                              " m13_runtime_buffer_governor_role=decision_owner m11_streamhandle_role=ddr_actuator"
                              " m14_receiver_pll_role=advisory_sensor global_master_graph_authorizes_trim=true")
                                 );
}

// A threshold of 0 keeps the current one, while action and trim_frames are overwritten even by 0.
// With target 3000 and the other thresholds 0, only the target moves. No lock is taken: the fields
// are separate relaxed atomics, so a reader is not promised a matching set.
void apply_buffer_governor_decision(StreamHandle& h, int32_t action, uint64_t trim_frames, uint64_t target,
                                    uint64_t soft_high, uint64_t hard_high, uint64_t emergency_high) {
  GovernorDecisionFields& g = h.governor;
  if (target != 0) g.target_frames.store(target, kRelaxed);
  if (soft_high != 0) g.soft_high_frames.store(soft_high, kRelaxed);
  if (hard_high != 0) g.hard_high_frames.store(hard_high, kRelaxed);
  if (emergency_high != 0) g.emergency_high_frames.store(emergency_high, kRelaxed);
  g.action.store(action, kRelaxed);
  g.trim_frames.store(trim_frames, kRelaxed);
}

// Drops audio queued from the previous source while leaving the RTP sequence and timestamp alone,
// so the receiver's stream continues. Repeating the current source generation does nothing, even
// with a different device generation.
void reset_wasapi_source_epoch(StreamHandle& h, uint64_t source_generation, uint64_t device_generation,
                               const std::string& reason) {
  // Filled under the lock but written after its release, which keeps trace output out of the
  // locked section.
  std::string trace;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.wasapi_source_generation.load(kRelaxed) == source_generation) return;
    // Stored first: the worker that sees the new source generation sees it.
    h.wasapi_device_generation.store(device_generation, kRelaxed);
    // The release order is what keeps the relaxed device store above ahead of this one for a
    // reader that acquires the generation.
    const uint64_t old = h.wasapi_source_generation.exchange(source_generation, std::memory_order_release);
    // Samples, block infos and frame totals describe the same audio, so they are emptied together
    // under one lock; a total left behind would count frames that are gone.
    h.pcm_queue.clear();
    h.pcm_block_infos.clear();
    h.homepod_queue.clear();
    h.homepod_block_infos.clear();
    h.pcm_queue_frames = 0;
    h.homepod_queue_frames = 0;
    for (std::atomic<uint64_t>* f : {&h.live.source_age_p50_us, &h.live.source_age_p95_us, &h.live.source_age_max_us,
                                     &h.live.oldest_live_frame_index, &h.live.newest_live_frame_index}) {
      f->store(0, kRelaxed);
    }
    trace = "duVUrav WASAPI_H11O_SOURCE_EPOCH_RESET: previous_generation=" + std::to_string(old) +
            " source_generation=" + std::to_string(source_generation) + " reason=" + reason +
            " cleared_pcm_queue=true cleared_homepod_queue=true reset_source_age_window=true"
            " airplay_transport_preserved=true rtp_sequence_mutation=false rtp_timestamp_mutation=false";
  }
  hot_path_trace_sink(trace);
  // Both conditions are signalled after the unlock, so woken threads can take the mutex and find
  // the emptied queues and new generation.
  h.translator_cv.notify_all();
  h.worker_cv.notify_all();
}
