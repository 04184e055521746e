#include "pipeline/packet_handover.h"

#include <chrono>

#include "pipeline/ddr_cache_state.h"
#include "pipeline/stream_enqueue.h"

HandedOver hand_over_encoded_packets(StreamHandle& h, std::vector<EncodedAlacPacket>& packets, const char* drop_tag,
                                     const char* drop_detail) {
  if (packets.empty()) return {};
  std::lock_guard<std::mutex> lock(h.mutex);
  return hand_over_encoded_packets_locked(h, packets, drop_tag, drop_detail);
}

HandedOver hand_over_encoded_packets_locked(StreamHandle& h, std::vector<EncodedAlacPacket>& packets,
                                            const char* drop_tag, const char* drop_detail) {
  HandedOver result;
  for (EncodedAlacPacket& p : packets) {
    if (p.frames == 0 || p.payload.empty()) continue;
    if (p.frames != kPacketFrames) {
      h.proof.m2 = false;
      h.proof.m2_text = std::string(drop_tag) + "packet_samples=" + std::to_string(p.frames) + drop_detail;
      ++result.dropped;
      continue;
    }
    ++h.alac_encoded_packets;
    enqueue_alac_packet_for_rtp(h, std::move(p.payload), p.frames, p);
    ++result.queued;
  }
  return result;
}

bool wait_for_packet_room(StreamHandle& h, std::unique_lock<std::mutex>& lock, uint64_t queue_cap) {
  // A paused sender (soft re-anchor) resumes within one request; the bounded
  // wait only keeps the loop responsive meanwhile. No room will come from a
  // sender that is not running (not yet started, or ended: a stop it saw with
  // an empty queue ends it) nor, once the pipeline stops, from a paused one,
  // which ends without taking another packet.
  const auto no_taker = [&h] { return !h.sender_running || (h.pipeline_stop && h.sender_paused); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  (void)h.worker_cv.wait_until(lock, deadline,
                               [&h, queue_cap, no_taker] { return h.packet_queue.size() < queue_cap || no_taker(); });
  return h.packet_queue.size() < queue_cap || !no_taker();
}

void record_audio_worker_exception(StreamHandle& h, const std::string& detail, const char* m10_note) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.audio_worker_exception = true;
  h.audio_worker_exception_detail = detail;
  h.pipeline_stop = true;
  h.proof.m10 = false;
  h.proof.m10_text += std::string(m10_note) + detail;
  // The translator ends on pipeline_stop once pcm_queue is empty; it waits
  // without a time bound, so it is told.
  h.translator_cv.notify_all();
}
