#pragma once
// The end stage of one audio stream to one receiver. It owns every queue
// between the PCM producer and the network (the broadcaster pcm_queue, the
// private homepod_queue, the queue of encrypted RTP packets), the three
// threads of the stream (translator, audio worker, RTP sender), the ALAC lane
// encoder, the RTP numbering, the UDP data socket, the destinations and all
// counters. Every field is guarded by `mutex` unless its comment says
// otherwise. The control socket is borrowed from the control session.
//
// Lock order: a handle's time-sync send lock, then its mutex, then the
// receiver clock observer's, then the retransmit cache's. No handle mutex is
// held across a thread join.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alac/alac_lane_encoder.h"
#include "core/transport_chain_proof.h"
#include "core/wake_signal.h"
#include "rtp/rtp_epoch.h"
#include "rtp/rtp_packet_clock_stats.h"
#include "rtp/rtp_pacing.h"
#include "rtp/rtp_queued_packet.h"
#include "rtp/udp_datagram.h"

// Interleaved int16 stereo PCM at 44100 Hz; frames = samples / 2.
using PcmBlock = std::vector<int16_t>;

struct PcmBlockInfo {
  uint64_t source_frame_index = 0;  // frames pushed into the handle before this block
  uint32_t frames = 0;              // 4294967295 when the block holds 2^32 frames or more
  uint64_t timestamp_us = 0;        // monotonic_us its first frame entered the pipeline (else the translator's move)
  bool native_timestamp = false;    // taken from a capture clock
  bool valid = false;
  // monotonic_us it was pushed into pcm_queue (0: unknown): when it reached
  // the handle, which the paced translator and worker may take up to a packet
  // later each.
  int64_t queued_us = 0;
  // monotonic_us the capture device's own clock gives its first frame (0:
  // none): when the device made it, whatever queues and threads it then
  // waited on.
  int64_t captured_us = 0;
};

// Experiment-30 isolation: reset by configure_experiment30_isolation and never
// enabled; only the snapshot reports it.
struct Experiment30State {
  bool enabled = false;
  bool failed = false;
  bool draining = false;
  bool producer_stop_requested = false;
  uint32_t low_water_state = 0;
  uint64_t low_water_events = 0;
  uint64_t refill_boost_entries = 0;
  uint64_t critical_guard_entries = 0;
  uint64_t packet_queue_empty_events = 0;
  int64_t min_playable_reserve_packets = -1;  // -1: none
  uint64_t max_refill_duration_us = 0;
  uint64_t start_us = 0;
  bool survival_ever_passed = false;
  bool failed_after_survival = false;
};

// Figures the audio worker publishes without the mutex (one writer each,
// relaxed single-word stores, so a snapshot never sees a torn value).
struct LiveCachePublished {
  std::atomic<uint64_t> ddr_cache_frames{0};
  std::atomic<uint64_t> ddr_target_frames{0};
  std::atomic<int64_t> ddr_error_frames{0};
  std::atomic<int64_t> ddr_ratio{1000000};
  std::atomic<int64_t> ddr_ratio_target{1000000};
  std::atomic<uint64_t> ddr_underflow_packets{0};
  std::atomic<uint64_t> ddr_continuity_packets{0};
  std::atomic<uint64_t> ddr_overwritten_frames{0};
  std::atomic<uint32_t> ddr_target_ms{60};
  std::atomic<uint32_t> ddr_low_streak{0};
  std::atomic<uint32_t> ddr_critical_streak{0};
  // The governor's own trims (not a re-prime's or a sender clock jump's).
  std::atomic<uint64_t> wasapi_trimmed_frames{0};
  std::atomic<uint64_t> wasapi_trim_events{0};
  std::atomic<uint64_t> wasapi_emergency_rebase_events{0};
  std::atomic<uint64_t> source_age_p50_us{0};
  std::atomic<uint64_t> source_age_p95_us{0};
  std::atomic<uint64_t> source_age_max_us{0};
  std::atomic<uint64_t> source_age_trim_frames_total{0};
  std::atomic<uint64_t> source_age_trim_events_total{0};
  std::atomic<uint64_t> source_age_emergency_rebase_total{0};
  std::atomic<uint64_t> oldest_live_frame_index{0};
  std::atomic<uint64_t> newest_live_frame_index{0};
  // The reason of the governor's last trim, or "capture_burst_observe" when
  // the cache last held back a burst instead of a trim the governor asked
  // for; "observe" before either. A string literal.
  std::atomic<const char*> governor_cache_action{"observe"};
};

// The buffer governor's thresholds and last decision: written by the health
// monitor without the mutex, read by the audio worker.
struct GovernorDecisionFields {
  std::atomic<int32_t> action{0};
  std::atomic<uint64_t> trim_frames{0};
  std::atomic<uint64_t> target_frames{0};
  std::atomic<uint64_t> soft_high_frames{0};
  std::atomic<uint64_t> hard_high_frames{0};
  std::atomic<uint64_t> emergency_high_frames{0};
};

struct StreamHandle {
  // An inert handle: no destination, no threads, a fresh RTP epoch. Resets the
  // process-wide receiver clock observer.
  StreamHandle();
  // Signals and joins every joinable thread, even after a failed close, and
  // closes the data socket.
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  std::mutex mutex;
  WakeSignal packet_cv;      // the sender's wake
  WakeSignal translator_cv;  // the translator's wake
  WakeSignal worker_cv;      // the audio worker's wake; signalled by the sender per packet taken
  WakeSignal progress_cv;    // broadcast only; no thread of the handle waits on it
  std::deque<RtpQueuedPacket> packet_queue;

  std::deque<PcmBlock> pcm_queue;
  std::deque<PcmBlockInfo> pcm_block_infos;
  std::deque<PcmBlock> homepod_queue;
  std::deque<PcmBlockInfo> homepod_block_infos;

  std::thread sender_thread;
  std::thread translator_thread;
  std::thread audio_worker_thread;
  bool sender_stop = false;
  bool sender_started = false;
  bool sender_running = false;  // its thread is taking packets: started and not yet ended
  bool sender_enabled = false;  // the data socket was opened and bound
  bool sender_paused = false;
  // A packet the sender checked against re-anchors and is sending now; a
  // re-anchor waits for it (on progress_cv) before it fixes the next position.
  bool send_in_flight = false;
  bool marker_on_next_packet = false;
  bool clock_restart_on_next_packet = false;  // see restart_sender_clock_with_next_packet
  bool pipeline_stop = false;
  bool audio_worker_started = false;
  bool translator_stop = false;
  bool translator_started = false;
  bool flush_requested = false;
  bool audio_worker_exception = false;
  std::string audio_worker_exception_detail;
  bool closed = false;
  // Set for a user's stop or a rebuild before the close: the workers drop what
  // they hold and the sender's queue is dropped instead of sent.
  bool discard_queued = false;

  uint64_t pcm_queue_capacity_blocks = 256;
  uint64_t homepod_queue_capacity_blocks = 512;
  uint64_t pcm_queue_max_frames = 88200;
  uint64_t homepod_queue_max_frames = 176400;
  uint64_t pcm_queue_frames = 0;
  uint64_t homepod_queue_frames = 0;
  uint64_t translator_batch_frames = 0;  // taken from pcm_queue, not yet in homepod_queue
  uint64_t experiment30_inflight_frames = 0;
  uint64_t pcm_overwritten_frames = 0;
  uint64_t homepod_translated_frames = 0;
  uint64_t homepod_overwritten_frames = 0;
  uint64_t homepod_translator_blocks = 0;
  uint64_t pcm_ingress_frames = 0;
  uint64_t pcm_queued_blocks = 0;
  uint64_t pcm_rejected_blocks = 0;

  uint32_t packet_refill_source_kind = 0;  // 0 unset, 1 audio file, 2 WASAPI loopback, 3 test tone or other
  bool wasapi_governor_enabled = false;
  bool governor_graph_owned = false;
  GovernorDecisionFields governor;
  LiveCachePublished live;
  std::atomic<uint64_t> wasapi_source_generation{1};  // exchanged under the mutex, read without it
  std::atomic<uint64_t> wasapi_device_generation{1};  // stored before it, under the mutex
  Experiment30State experiment30;

  uint64_t alac_encoded_packets = 0;
  uint64_t alac_small_packets = 0, small_from_real_pcm = 0, small_low_energy = 0, small_flush_zero_pad = 0,
           small_underflow = 0;
  uint64_t origin_real_audio = 0, origin_real_low_energy = 0, origin_flush_zero_pad = 0, origin_encoder_drain = 0,
           origin_underflow = 0;
  uint64_t encrypt_failures = 0;
  uint64_t unsent_packets_dropped = 0;  // oldest packets dropped while no sender was taking any

  uint32_t stream_type = 96;
  uint32_t t103_preroll_frames = 0;
  uint32_t t103_burst_rate_x1000 = 3000;
  uint64_t preroll_frames_sent = 0;
  bool preroll_begun = false;
  RtpPrerollState preroll_clock;

  RtpEpoch epoch;
  uint64_t next_packet_index = 0;  // packets numbered so far; never goes back
  uint32_t next_timestamp = 0;
  uint16_t next_sequence = 0;
  // Packets numbered since the first one, counted along the sequence numbers
  // (see rtp_nonce_counter): a sequence number that comes round again under
  // the same key, by wrap or by a re-anchor, gets a fresh nonce.
  bool nonce_base_valid = false;
  uint16_t nonce_base_sequence = 0;
  uint64_t last_nonce_offset = 0;
  uint8_t rtp_payload_type = 96;
  RtpStreamKey stream_key{};
  bool key_present = false;
  float volume_gain = 1.0f;
  std::unique_ptr<AlacLaneEncoder> alac_encoder;  // destroyed only after the audio worker was joined

  RtpPacketClockStats packet_clock;
  RtpPacingState pacing;
  uint64_t receiver_clock_correction = 0;  // thousandths of a ppm

  uint64_t packets_sent = 0, bytes_sent = 0, send_failures = 0;
  bool first_udp_send_ok = false;
  uint64_t rtp_pacing_late_events = 0, rtp_pacing_reset_events = 0, rtp_pacing_max_late_us = 0;
  // Audio the packet clock gave up after stalls, in frames: the receiver could
  // no longer play it in time. The live worker drops as much from its cache,
  // which the stall filled, so the source-to-wire delay returns to its target.
  uint64_t rtp_pacing_given_up_frames = 0;
  // The live capture's re-primes after a gap it could not win back, each of
  // which restarted the packet clock (pipeline/live_cache_reprime.h).
  uint64_t live_cache_reprimes = 0;
  uint64_t sent_frames = 0, sent_low_energy_packets = 0, sent_small_packets = 0;
  // sent_frames when the receiver last answered a /feedback: all it can have
  // played of the stream, should it end its session with the connection.
  uint64_t sent_frames_at_answered_feedback = 0;
  // The sender clock's time of that answer: a buffered stream runs ahead of
  // its play time, so the receiver had played less than it had been sent.
  int64_t answered_feedback_ns = 0;
  double last_source_rms = 0.0, last_source_peak = 0.0;
  bool last_sent_valid = false;
  uint16_t last_sent_sequence = 0;
  uint32_t last_sent_timestamp = 0;
  // The stamp a resync burst carries: the last packet sent, or once the packet
  // clock restarted, its first packet until one of the new clock is sent; and
  // the restarts the sender has taken, by which a burst that a restart overtook
  // knows its stamp was the old clock's.
  uint32_t burst_sync_timestamp = 0;
  uint64_t packet_clock_restarts = 0;
  uint64_t soft_reanchor_requests = 0, soft_reanchor_success = 0;

  bool periodic_pt84_armed = false;
  bool time_sync_sent = false;
  uint32_t time_sync_timestamp = 0;
  uint64_t time_sync_packets_sent = 0, time_sync_send_failures = 0;

  std::string data_destination;
  int data_destination_family = 0;
  uint16_t data_port = 0;
  uint16_t local_data_port = 0;
  int data_socket = -1;
  std::string control_destination;
  int control_destination_family = 0;
  uint16_t control_port = 0;
  uint16_t local_control_port = 0;
  int control_socket = -1;  // borrowed, never closed here

  TransportChainProof proof;
  SenderClock sender_clock;  // set before the sender starts; read by it and when a /feedback is answered
  UdpDatagramSend data_send = send_udp_datagram;  // the send of each audio datagram; set before the sender starts
  // Held across each time-sync packet's stamp and its send, the sender's and
  // a resync burst's alike, so the receiver never gets a stamp of the clock
  // before a restart after one of the restarted clock. Only a due time-sync
  // takes it, never the send of an audio datagram.
  std::mutex time_sync_send_mutex;
  UdpDatagramSend control_send = send_udp_datagram;  // the send of each time-sync packet; set before the sender starts
};

// The handle the volume handler acts on, with its session id, under its own mutex.
struct ActiveStreamHandle {
  std::mutex mutex;
  StreamHandle* handle = nullptr;
  uint64_t session_id = 0;
};
extern ActiveStreamHandle g_active_stream_handle;

// --- Lifecycle (playback worker's thread) ---

// Stops the translator, the audio worker and the sender in that order (the
// sender sends what is queued first, unless it was discarded), closes the data
// socket, wipes the stream key and appends the close summary to the M2 text. True on a normal or repeated close, false when
// an exception ended it. Never called with the mutex held.
bool close_stream_handle(StreamHandle& handle);
// Closes the handle and releases its encoder, queues and texts; no thread of
// the handle is joinable afterwards. The record itself stays valid (inert).
void destroy_stream_handle(StreamHandle& handle);
// Discards the audio the stream still holds instead of sending it: the
// packets queued for the sender at once, the one the sender waits to send, the
// live worker's cache and the buffered worker's FIFO (both workers end without
// queueing more). A user's stop ends the sound now, and a rebuild's receiver
// is gone. Only a file's natural end plays out what was accepted. Never called
// with the mutex held; the close follows.
void discard_queued_stream_audio(StreamHandle& handle);
// The same for the published handle (g_active_stream_handle), if any: a stop
// reaches the audio at once, not only when the session ends a few waits later.
// Takes the publication's mutex, then the handle's.
void discard_active_stream_audio();
// Tells translator and audio worker to finish (drain when `flush`); mutex held.
void signal_stream_handle_stop(StreamHandle& handle, bool flush);
// The lane encoder's state as the handle's texts report it; mutex held.
[[nodiscard]] bool handle_encoder_available(const StreamHandle& handle);
// Backend text, or "null" without an encoder.
[[nodiscard]] std::string handle_encoder_backend(const StreamHandle& handle);
// Notes the frames sent so far, and the sender clock's time, as where the
// stream stood when the receiver answered a /feedback. Never called with the
// mutex held.
void note_feedback_answered(StreamHandle& handle);
// Blocks the lane encoder dropped (failed gate or encode), 0 without one.
[[nodiscard]] uint64_t handle_encoder_dropped_blocks(const StreamHandle& handle);
// Last error, or "encoder allocation failed" without an encoder.
[[nodiscard]] std::string handle_encoder_last_error(const StreamHandle& handle);
// Sets M15 with "removed_in_WIN015C8"; the caller holds the mutex.
void mark_render_extension_proof_removed(StreamHandle& handle);
// Stores the audio chain counters and decides M10, under the handle's mutex.
void record_audio_chain_counters(StreamHandle& handle, const AudioChainCounters& counters);
// A copy of the handle's proof, under the handle's mutex.
[[nodiscard]] TransportChainProof snapshot_stream_chain_proof(StreamHandle& handle);

// --- Volume and the packet clock ---

void set_volume(StreamHandle& handle, float gain);
// Feeds the packet clock statistics at the sender clock's now; mutex held.
void note_rtp_packet_clock(StreamHandle& handle, uint16_t sequence, uint32_t timestamp, uint64_t length,
                           uint32_t frames);
[[nodiscard]] std::string format_rtp_packet_clock_report(StreamHandle& handle, const std::string& prefix);
