#pragma once
// The end stage of one audio stream to one receiver: its RTP numbering, packet
// queue, sender thread, sockets, destinations and counters. Only the members
// that the RTP transport uses are here. Every field is guarded by `mutex`
// unless its comment says otherwise. The handle owns its sender thread and its
// data socket; the control socket is borrowed from the control session.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/transport_chain_proof.h"
#include "rtp/rtp_epoch.h"
#include "rtp/rtp_packet_clock_stats.h"
#include "rtp/rtp_pacing.h"
#include "rtp/rtp_queued_packet.h"

struct StreamHandle {
  StreamHandle();
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  std::mutex mutex;
  std::condition_variable packet_cv;
  std::condition_variable translator_cv;
  std::condition_variable worker_cv;
  std::condition_variable progress_cv;
  std::deque<RtpQueuedPacket> packet_queue;

  std::thread sender_thread;
  bool sender_stop = false;
  bool sender_started = false;
  bool sender_running = false;  // its thread is taking packets: started and not yet ended
  bool sender_enabled = false;
  bool sender_paused = false;
  bool marker_on_next_packet = false;
  bool pipeline_stop = false;
  bool translator_stop = false;
  bool flush_requested = false;
  bool closed = false;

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

  RtpPacketClockStats packet_clock;
  RtpPacingState pacing;
  uint64_t receiver_clock_correction = 0;  // thousandths of a ppm

  uint64_t packets_sent = 0, bytes_sent = 0, send_failures = 0;
  bool first_udp_send_ok = false;
  uint64_t rtp_pacing_late_events = 0, rtp_pacing_reset_events = 0, rtp_pacing_max_late_us = 0;
  uint64_t sent_frames = 0, sent_low_energy_packets = 0, sent_small_packets = 0;
  double last_source_rms = 0.0, last_source_peak = 0.0;
  bool last_sent_valid = false;
  uint16_t last_sent_sequence = 0;
  uint32_t last_sent_timestamp = 0;
  uint32_t last_sent_rtp_timestamp = 0;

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
  SenderClock sender_clock;  // set before the sender starts, read only by it
};

// Numbers, encrypts and queues one ALAC packet; starts the sender on the first.
// The caller holds the handle's mutex.
void enqueue_alac_packet_for_rtp(StreamHandle& handle, std::vector<uint8_t>&& payload, uint32_t frames,
                                 const EncodedAlacPacket& encoded);
// Starts the sender thread once, when the data socket is bound and the handle
// is not closed; mutex held.
void start_rtp_sender(StreamHandle& handle);
void rtp_sender_thread_main(StreamHandle* handle);
void signal_stream_handle_stop(StreamHandle& handle, bool flush);
void set_volume(StreamHandle& handle, float gain);
// Feeds the packet clock statistics at the sender clock's now; mutex held.
void note_rtp_packet_clock(StreamHandle& handle, uint16_t sequence, uint32_t timestamp, uint64_t length,
                           uint32_t frames);
[[nodiscard]] std::string format_rtp_packet_clock_report(StreamHandle& handle, const std::string& prefix);
// Stops the sender (it sends what is queued first) and closes the data socket.
// True on a normal or repeated close. Playback worker's thread; never called
// with the mutex held.
bool close_stream_handle(StreamHandle& handle);
void close_socket_if_open(int& socket);
// A burst of time-sync packets on the handle's control socket; appends one line.
bool send_pt84_resync_burst(StreamHandle& handle, uint32_t count, uint32_t spacing_ms, std::string& text);
