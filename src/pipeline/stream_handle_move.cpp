// Carrying a StreamHandle that has started no thread into another one: the
// start gate's freshly built handle into its result, and that result into the
// playback worker's own handle.
#include "pipeline/stream_handle_move.h"

#include <utility>

#include "pipeline/stream_handle.h"
#include "platform/socket_api.h"

namespace {

// Field by field, because a StreamHandle holds a std::mutex, which can be neither copied nor
// moved. The mutex, the condition variables, the sender's thread object and its started and
// running flags are left out, so `d` keeps its own; that fits only handles that have started no
// thread. A new field that has to survive a move needs its own line here. The caller holds the
// source's mutex.
void carry_fields(StreamHandle& d, StreamHandle& s) {
  d.epoch = std::move(s.epoch);
  d.packet_clock = s.packet_clock;
  d.next_packet_index = s.next_packet_index;
  d.next_timestamp = s.next_timestamp;
  d.next_sequence = s.next_sequence;
  d.nonce_base_valid = s.nonce_base_valid;
  d.nonce_base_sequence = s.nonce_base_sequence;
  d.last_nonce_offset = s.last_nonce_offset;
  d.volume_gain = s.volume_gain;
  // A source that was already closed gives a closed target; the source's own flag is forced to
  // true only afterwards, in leave_moved_from.
  d.closed = s.closed;
  d.data_destination = std::move(s.data_destination);
  d.data_destination_family = s.data_destination_family;
  d.data_port = s.data_port;
  // start_rtp_sender returns without starting a thread when this is false, so the target can send
  // only if the source could.
  d.sender_enabled = s.sender_enabled;
  d.stream_type = s.stream_type;
  d.packet_refill_source_kind = s.packet_refill_source_kind;
  d.rtp_payload_type = s.rtp_payload_type;
  d.t103_preroll_frames = s.t103_preroll_frames;
  d.t103_burst_rate_x1000 = s.t103_burst_rate_x1000;
  d.preroll_frames_sent = s.preroll_frames_sent;
  d.preroll_begun = s.preroll_begun;
  d.pcm_queue_capacity_blocks = s.pcm_queue_capacity_blocks;
  d.homepod_queue_capacity_blocks = s.homepod_queue_capacity_blocks;
  d.pcm_queue_max_frames = s.pcm_queue_max_frames;
  d.homepod_queue_max_frames = s.homepod_queue_max_frames;
  d.local_data_port = s.local_data_port;
  d.sender_paused = s.sender_paused;
  d.marker_on_next_packet = s.marker_on_next_packet;
  d.clock_restart_on_next_packet = s.clock_restart_on_next_packet;
  d.last_sent_valid = s.last_sent_valid;
  d.last_sent_sequence = s.last_sent_sequence;
  d.last_sent_timestamp = s.last_sent_timestamp;
  d.soft_reanchor_requests = s.soft_reanchor_requests;
  d.soft_reanchor_success = s.soft_reanchor_success;
  d.packets_sent = s.packets_sent;
  d.bytes_sent = s.bytes_sent;
  d.first_udp_send_ok = s.first_udp_send_ok;
  d.stream_key = s.stream_key;
  d.key_present = s.key_present;
  // The target's previous encoder is torn down through its own function before the move puts the
  // source's in its place.
  destroy_alac_lane_encoder(d.alac_encoder);
  d.alac_encoder = std::move(s.alac_encoder);
  d.periodic_pt84_armed = s.periodic_pt84_armed;
  d.time_sync_sent = s.time_sync_sent;
  d.time_sync_timestamp = s.time_sync_timestamp;
  d.time_sync_packets_sent = s.time_sync_packets_sent;
  d.time_sync_send_failures = s.time_sync_send_failures;
  d.rtp_pacing_late_events = s.rtp_pacing_late_events;
  d.rtp_pacing_reset_events = s.rtp_pacing_reset_events;
  d.rtp_pacing_max_late_us = s.rtp_pacing_max_late_us;
  d.rtp_pacing_given_up_frames = s.rtp_pacing_given_up_frames;
  d.live_cache_reprimes = s.live_cache_reprimes;
  d.pacing = s.pacing;
  d.control_destination = std::move(s.control_destination);
  d.control_destination_family = s.control_destination_family;
  d.control_port = s.control_port;
  d.local_control_port = s.local_control_port;
  d.control_socket = s.control_socket;
  d.pcm_ingress_frames = s.pcm_ingress_frames;
  d.pcm_queue_frames = s.pcm_queue_frames;
  d.pcm_overwritten_frames = s.pcm_overwritten_frames;
  d.homepod_queue = std::move(s.homepod_queue);
  d.homepod_queue_frames = s.homepod_queue_frames;
  d.homepod_translated_frames = s.homepod_translated_frames;
  d.homepod_overwritten_frames = s.homepod_overwritten_frames;
  d.homepod_translator_blocks = s.homepod_translator_blocks;
  d.pcm_queued_blocks = s.pcm_queued_blocks;
  d.pcm_rejected_blocks = s.pcm_rejected_blocks;
  d.alac_encoded_packets = s.alac_encoded_packets;
  d.alac_small_packets = s.alac_small_packets;
  d.small_from_real_pcm = s.small_from_real_pcm;
  d.small_low_energy = s.small_low_energy;
  d.small_flush_zero_pad = s.small_flush_zero_pad;
  d.small_underflow = s.small_underflow;
  d.origin_real_audio = s.origin_real_audio;
  d.origin_real_low_energy = s.origin_real_low_energy;
  d.origin_flush_zero_pad = s.origin_flush_zero_pad;
  d.origin_encoder_drain = s.origin_encoder_drain;
  d.origin_underflow = s.origin_underflow;
  d.encrypt_failures = s.encrypt_failures;
  d.unsent_packets_dropped = s.unsent_packets_dropped;
  d.audio_worker_exception = s.audio_worker_exception;
  d.audio_worker_exception_detail = std::move(s.audio_worker_exception_detail);
  copy_assign_transport_chain_proof(d.proof, s.proof);
  // A plain number is copied, so for a moment both handles name the same socket. leave_moved_from
  // ends that, and has to run before the source's mutex is released.
  d.data_socket = s.data_socket;
}

// What a moved-from handle is left as: closed, with nothing it could release twice.
void leave_moved_from(StreamHandle& s) {
  // The socket now belongs to the other handle; a number left here could close it under its new
  // owner.
  s.data_socket = -1;
  s.sender_enabled = false;
  s.periodic_pt84_armed = false;
  s.translator_stop = true;
  s.pcm_queue_frames = 0;
  s.homepod_queue_frames = 0;
  // A moved-from standard container or string is valid but its content is unspecified, so the
  // queue here and the exception text below are emptied explicitly.
  s.homepod_queue.clear();
  s.audio_worker_exception = false;
  s.audio_worker_exception_detail.clear();
  s.alac_encoder.reset();
  s.closed = true;
}

}  // namespace

// Only the source is locked: the target is freshly constructed, so no other thread can know of it
// yet.
void move_construct_stream_handle(StreamHandle& target, StreamHandle& source) {
  std::lock_guard<std::mutex> lock(source.mutex);
  // Carry first, then reset: in the other order the target would receive socket -1, a closed flag
  // and no encoder.
  carry_fields(target, source);
  leave_moved_from(source);
}

StreamHandle& move_assign_stream_handle(StreamHandle& destination, StreamHandle& source) {
  // Without this check a self-move would lock the same std::mutex twice, which is undefined
  // behaviour, and would close and clear the very handle it is meant to keep.
  if (&destination == &source) return destination;
  // Both mutexes stay held until the return, so no thread that locks either handle sees the socket
  // in both or in neither.
  std::lock_guard<std::mutex> destination_lock(destination.mutex);
  std::lock_guard<std::mutex> source_lock(source.mutex);
  // Has to come before carry_fields, which overwrites the number and would leak the old socket.
  // With 7 in the destination and 9 in the source, 7 is closed, the destination ends with 9 and
  // the source with -1.
  close_socket_if_open(destination.data_socket);
  carry_fields(destination, source);
  leave_moved_from(source);
  return destination;
}
