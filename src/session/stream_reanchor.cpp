/*
 * Pauses a stream's sender, empties its queue and picks the sequence number and timestamp to go on
 * from, then resumes it once the outcome of the FLUSH is known. A prepare that returned true needs
 * a finish, since only finish clears sender_paused here.
 */
#include "session/stream_reanchor.h"

#include "core/log.h"
#include "rtp/rtp_queued_packet.h"

bool prepare_soft_rtp_reanchor(StreamHandle& h, uint16_t& next_seq, uint32_t& next_rtptime,
                               const std::string& reason) {
  std::string trace;
  {
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.closed || !h.sender_enabled) return false;
    // Set before the wait, which releases the mutex while it sleeps.
    h.sender_paused = true;
    // A packet already checked and on its way counts as sent: wait for it.
    h.progress_cv.wait(lock, [&h] { return !h.send_in_flight; });
    const size_t dropped = h.packet_queue.size();
    h.packet_queue.clear();
    const char* source = "no_last_sent_fallback_encoder_state";
    if (h.last_sent_valid) {
      // Numbering returns to just after the last packet sent, so the dropped ones leave no gap.
      // The cast wraps at 16 bits: after 65535 comes 0.
      h.next_sequence = static_cast<uint16_t>(h.last_sent_sequence + 1);
      h.next_timestamp = h.last_sent_timestamp + kRtpFramesPerPacket;
      source = "last_sent_udp_success_plus_352";
    }
    next_seq = h.next_sequence;
    next_rtptime = h.next_timestamp;
    h.marker_on_next_packet = true;
    h.pacing.started = false;
    ++h.soft_reanchor_requests;
    trace = "zeVAdez RTP_SOFT_REANCHOR_PREPARED: seq=" + std::to_string(next_seq) +
            " rtptime=" + std::to_string(next_rtptime) + " anchor_source=" + source +
            " dropped_packets=" + std::to_string(dropped) + " reason=" + reason;
  }
  // The audio worker waits for room in the packet queue without a time bound.
  h.worker_cv.notify_all();
  // Written after the mutex is released, so logging does not hold up the sender.
  hot_path_trace_sink(trace);
  return true;
}

void finish_soft_rtp_reanchor(StreamHandle& h, bool flushed, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (flushed) {
      ++h.soft_reanchor_success;
      h.pacing.started = false;
      h.marker_on_next_packet = true;
    } else {
      // After a failed FLUSH, whatever was queued during the pause is dropped and the marker
      // withdrawn; after a success the queue is kept. The pause ends in both cases.
      h.packet_queue.clear();
      h.marker_on_next_packet = false;
    }
    h.sender_paused = false;
  }
  h.packet_cv.notify_all();
  h.worker_cv.notify_all();
  hot_path_trace_sink(std::string("zeVAdez RTP_SOFT_REANCHOR_FINISHED: flush_ok=") + (flushed ? "true" : "false") +
                      " reason=" + reason);
}
