// The paced RTP sender thread of a StreamHandle.
#include "pipeline/stream_sender.h"

#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/mmcss_scope.h"
#include "core/text.h"
#include "fsm/network_shadow.h"
#include "net/endpoint.h"
#include "pipeline/stream_handle.h"
#include "pipeline/stream_time_sync.h"
#include "platform/process_signals.h"
#include "platform/sender_timer_slack.h"
#include "rtp/receiver_pll.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_datagram.h"

namespace {

struct SendPlan {
  int64_t clock_target_ns = 0;  // the packet's anchored slot on the regular packet clock
  int64_t wait_target_ns = 0;
  std::string destination;
  uint16_t port = 0;
  int socket = kInvalidSocket;
  bool enabled = false;
  uint64_t reanchor_requests = 0;  // re-anchors prepared when the packet was planned
};

std::string sender_route_text(const StreamHandle& h) {
  return "route=owned_stream_handle_rtp " + format_local_bind(h.data_destination_family, h.local_data_port) +
         " dst=" + h.data_destination + " setup2_data_port=" + std::to_string(h.data_port) +
         " socket_bound=" + bool_text(h.sender_enabled) + " epoch_seq=" + std::to_string(h.epoch.sequence) +
         " epoch_timestamp=" + std::to_string(h.epoch.timestamp) + " epoch_ssrc=" + hex32_text(h.epoch.ssrc) +
         " epoch_source=" + h.epoch.source_text;
}

// Waits for the next packet; empty when the sender should end.
std::optional<RtpQueuedPacket> take_next_packet(StreamHandle& h) {
  std::unique_lock<std::mutex> lock(h.mutex);
  h.packet_cv.wait(lock, [&] {
    return (h.sender_stop && (h.packet_queue.empty() || h.sender_paused)) ||
           (!h.sender_paused && !h.packet_queue.empty());
  });
  if (h.sender_paused || h.packet_queue.empty()) return std::nullopt;
  RtpQueuedPacket packet = std::move(h.packet_queue.front());
  h.packet_queue.pop_front();
  // Restarted with the take, under the same lock: a worker that finds the
  // queue empty never judges the old clock behind a packet already taken.
  // The time-sync packet of the last old packet has been recorded by now
  // (this thread sent it), so the one owed here stays owed.
  if (packet.restarts_clock) {
    restart_rtp_packet_clock(h.pacing, packet.timestamp, h.sender_clock.now_ns());
    h.time_sync_sent = false;
    h.burst_sync_timestamp = packet.timestamp;
    ++h.packet_clock_restarts;
  }
  return packet;
}

bool preroll_active(const StreamHandle& h) {
  return h.stream_type == 103 && h.t103_preroll_frames != 0 && h.preroll_frames_sent < h.t103_preroll_frames;
}

// Fills the sender's reused plan: its destination text keeps its storage, so
// the steady state copies under the mutex without allocating.
void plan_send(StreamHandle& h, const RtpQueuedPacket& packet, SendPlan& plan) {
  std::lock_guard<std::mutex> lock(h.mutex);
  double ppm = receiver_pll_applied_ppm(receiver_pll_observer());
  h.receiver_clock_correction = static_cast<uint64_t>(std::llround(ppm * 1000.0));
  int64_t now = h.sender_clock.now_ns();
  RtpPacingStep step = step_rtp_packet_clock(h.pacing, packet.timestamp, packet.frames, ppm, now);
  if (step.reset) {
    ++h.rtp_pacing_reset_events;
    h.rtp_pacing_given_up_frames += rtp_frames_in_ns(step.given_up_ns);
  }
  plan.clock_target_ns = step.slot_ns;
  plan.wait_target_ns = step.target_ns;
  plan.destination = h.data_destination;
  plan.port = h.data_port;
  plan.socket = h.data_socket;
  plan.enabled = h.sender_enabled;
  plan.reanchor_requests = h.soft_reanchor_requests;
  if (preroll_active(h)) {
    if (!h.preroll_begun) {
      h.preroll_begun = true;
      hot_path_trace_sink("qoT103 RUNTIME_ACCELERATED_PREROLL_BEGIN: stream_type=103 no_packet_merge=true preroll_frames=" +
                          std::to_string(h.t103_preroll_frames));
    }
    if (!step.reset) plan.wait_target_ns = step_rtp_preroll_clock(h.preroll_clock, packet.frames, h.t103_burst_rate_x1000, now);
  }
}

const char* small_packet_interpretation(const RtpQueuedPacket& p) {
  if (!p.small) return "not_small";
  if (p.underflow) return "underflow_or_zero_pad_suspect";
  if (p.low_energy) return "valid_compressed_silence_candidate";
  return "small_encoded_audio_payload";
}

std::string first_send_text(const StreamHandle& h, const RtpQueuedPacket& p, int64_t sent) {
  return "FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT seq=" + std::to_string(p.sequence) +
         " timestamp=" + std::to_string(p.timestamp) + " plain_len=" + std::to_string(p.plaintext_length) +
         " alac_payload=" + std::to_string(p.plaintext_length) + " frames_per_packet=" + std::to_string(p.frames) +
         " wire_len=" + std::to_string(p.packet.wire_length) + " bytes_sent=" + std::to_string(sent) +
         " dst=" + format_address_port(h.data_destination, h.data_port) +
         " dst_matches_setup2_dataPort=true cipher_provider=chacha20_poly1305_setup2_stream_key origin=" + p.origin +
         " mode=" + p.packet_mode + " used_ag0_compressed=" + bool_text(p.used_ag0_compressed) +
         " used_escape=" + bool_text(p.used_escape) + " blocked_by_oracle=" + bool_text(p.blocked_by_oracle) +
         " small_packet_interpretation=" + small_packet_interpretation(p);
}

void note_late_send(StreamHandle& h, uint64_t late_us) {
  if (late_us <= kLateEventThresholdUs) return;
  ++h.rtp_pacing_late_events;
  if (late_us > h.rtp_pacing_max_late_us) h.rtp_pacing_max_late_us = late_us;
  if (h.rtp_pacing_late_events == 1 || h.rtp_pacing_late_events % 50 == 0) {
    hot_path_trace_sink("zeVAdez RTP_PACKET_CLOCK_LATE: late_us=" + std::to_string(late_us) +
                        " late_events=" + std::to_string(h.rtp_pacing_late_events));
  }
}

// Mutex held.
void note_full_send(StreamHandle& h, const RtpQueuedPacket& p, int64_t sent) {
  h.first_udp_send_ok = true;
  ++h.packets_sent;
  h.bytes_sent += static_cast<uint64_t>(sent);
  h.sent_frames += p.frames;
  if (p.low_energy) ++h.sent_low_energy_packets;
  if (p.small) ++h.sent_small_packets;
  h.last_source_rms = p.source_rms / 32768.0;
  h.last_source_peak = static_cast<double>(p.source_peak) / 32768.0;
  h.burst_sync_timestamp = p.timestamp;
  h.last_sent_valid = true;
  h.last_sent_sequence = p.sequence;
  h.last_sent_timestamp = p.timestamp;
  if (preroll_active(h)) {
    h.preroll_frames_sent += p.frames;
    if (h.preroll_frames_sent >= h.t103_preroll_frames) {
      hot_path_trace_sink("qoT103 RUNTIME_ACCELERATED_PREROLL_END: sent_frames=" + std::to_string(h.preroll_frames_sent));
    }
  }
  note_rtp_packet_clock(h, p.sequence, p.timestamp, static_cast<uint64_t>(sent), p.frames);
  if (!h.proof.m2) {
    h.proof.m2_text = first_send_text(h, p, sent);
    h.proof.m2 = true;
  }
  h.proof.packets = h.packets_sent;
  h.proof.bytes = h.bytes_sent;
}

void note_failed_send(StreamHandle& h, const RtpQueuedPacket& p, int64_t sent) {
  ++h.send_failures;
  h.proof.m2_text = "sendto_failed_or_partial seq=" + std::to_string(p.sequence) +
                    " attempted_wire_len=" + std::to_string(p.packet.wire_length) + " sent=" + std::to_string(sent) +
                    " dst=" + h.data_destination + ":" + std::to_string(h.data_port) +
                    " send_failures=" + std::to_string(h.send_failures);
  if (h.send_failures == 1 || h.send_failures % 10 == 0) hot_path_trace_sink("zeVAdez RTP_SENDTO_FAIL: " + h.proof.m2_text);
}

// What the sender reuses from packet to packet.
struct SenderScratch {
  SendPlan plan;
  PeriodicSyncPlan sync;
};

// A soft re-anchor prepared while the sender waited for this packet's deadline
// renumbers the stream from the last packet sent: the packet in hand belongs to
// the old numbering and must not reach the wire; nor may it once the stream's
// queued audio was discarded (a user's stop). Otherwise the packet is marked
// in flight, so a re-anchor waits for its send before it fixes the position.
bool claim_send_after_wait(StreamHandle& h, const SendPlan& plan) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.sender_paused || h.discard_queued || h.soft_reanchor_requests != plan.reanchor_requests) return false;
  h.send_in_flight = true;
  return true;
}

// The datagram is in the retransmit cache before it leaves: a request for it
// may arrive the moment it has left, however late this thread runs again
// after the send. It stays there when its send failed: the receiver sees the
// gap at the next datagram and asks for exactly this one.
int64_t send_recorded_datagram(StreamHandle& h, const SendPlan& plan, const RtpWirePacket& datagram,
                               UdpSendReport& report) {
  (void)record_rtx_packet(datagram);
  return h.data_send(plan.destination, plan.port, plan.socket, datagram.wire, &report);
}

// In steady state nothing here sleeps or allocates while holding the handle's
// mutex: the waits, the retransmit-cache copy, the datagram send and the
// time-sync packet all happen outside it.
void send_one(StreamHandle& h, RtpQueuedPacket& packet, SenderScratch& scratch) {
  SendPlan& plan = scratch.plan;
  plan_send(h, packet, plan);
  h.sender_clock.wait_until_ns(plan.wait_target_ns);
  if (!claim_send_after_wait(h, plan)) return;
  uint64_t late_us = rtp_send_lateness_us(plan.clock_target_ns, h.sender_clock.now_ns());
  int64_t sent = -1;
  UdpSendReport report;
  if (plan.enabled) sent = send_recorded_datagram(h, plan, packet.packet, report);
  note_shadow_udp_send(sent == static_cast<int64_t>(packet.packet.wire.size()), report.last_error,
                       static_cast<uint64_t>(report.elapsed_us));
  bool full = sent >= 0 && static_cast<uint64_t>(sent) == packet.packet.wire.size();
  scratch.sync.due = false;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.send_in_flight = false;
    note_late_send(h, late_us);
    if (full) {
      note_full_send(h, packet, sent);
    } else {
      note_failed_send(h, packet, sent);
    }
    // Due whether or not the datagram left: the receiver asks for a lost one
    // again, and places it, like every packet after it, by the time-sync; the
    // restarted clock's first packet has its sync even when its own send failed.
    plan_periodic_pt84(h, packet, scratch.sync);
  }
  // The time-sync packet is sent after releasing the mutex.
  h.progress_cv.notify_all();
  if (scratch.sync.due) send_periodic_pt84(h, scratch.sync);
}

void run_sender_loop(StreamHandle& h) {
  SenderScratch scratch;
  for (;;) {
    std::optional<RtpQueuedPacket> packet = take_next_packet(h);
    if (!packet) return;
    h.worker_cv.notify_one();
    h.progress_cv.notify_all();
    send_one(h, *packet, scratch);
  }
}

}  // namespace

void start_rtp_sender(StreamHandle& h) {
  // Once close has reached its sender step the sender is joined for good, and a
  // second one would outlive the close. Before that step a closing handle still
  // drains what its audio worker encodes, so the first packet may start one.
  if ((h.closed && h.sender_stop) || h.sender_started || !h.sender_enabled) return;
  h.sender_stop = false;
  h.sender_started = true;
  h.sender_running = true;
  h.proof.m1 = true;
  h.proof.m1_text = sender_route_text(h);
  hot_path_trace_sink("zeVAdez RTP_SENDER_START: " + h.proof.m1_text);
  h.sender_thread = std::thread(rtp_sender_thread_main, &h);
}

void rtp_sender_thread_main(StreamHandle* handle) {
  const ThreadFaultStack fault_stack;
  StreamHandle& h = *handle;
  MmcssScope scope("Pro Audio", 1, 2);
  SenderTimerSlackScope timer;
  hot_path_trace_sink(std::string("zeVAdez RTP_SENDER_THREAD_ENTER: mmcss_task=Pro Audio realtime_class=") +
                      bool_text(scope.handle.joined) + " thread_priority_ok=" + bool_text(scope.thread_priority_ok) +
                      " timer_slack_1us=" + bool_text(timer.lowered));
  try {
    run_sender_loop(h);
  } catch (const std::exception& e) {
    hot_path_trace_sink(std::string("zeVAdez RTP_SENDER_THREAD_EXCEPTION: ") + e.what());
  } catch (...) {
    hot_path_trace_sink("zeVAdez RTP_SENDER_THREAD_UNKNOWN_EXCEPTION");
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.sender_running = false;
  // An audio worker waiting for room learns that none will come.
  h.worker_cv.notify_all();
  hot_path_trace_sink("zeVAdez RTP_SENDER_THREAD_EXIT: late_events=" + std::to_string(h.rtp_pacing_late_events) +
                      " reset_events=" + std::to_string(h.rtp_pacing_reset_events) +
                      " max_late_us=" + std::to_string(h.rtp_pacing_max_late_us));
}
