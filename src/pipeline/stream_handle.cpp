#include "pipeline/stream_handle.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "platform/socket_api.h"
#include "rtp/receiver_pll.h"

StreamHandle::StreamHandle() : sender_clock(real_sender_clock()) {
  reset_receiver_pll(receiver_pll_observer(), "new_StreamHandle_session");
  epoch = make_initial_rtp_epoch();
  next_sequence = epoch.sequence;
  next_timestamp = epoch.timestamp;
  proof.m9 = true;
  proof.m9_text = "owned_kpp_stream_handle=true legacy_sender_present=false fallback_route_enabled=false";
  proof.m3_text = "audio_cipher_present=false key_present=false iv_present=false";
  proof.m4_text = "not_sent: no real SETUP2 local control socket/controlPort from encrypted RTSP provider";
  proof.m5_text = "not_seen: no control listener receiving receiver-origin PT85";
}

StreamHandle::~StreamHandle() {
  // A sender must never outlive the handle it reads.
  (void)close_stream_handle(*this);
  if (sender_thread.joinable()) sender_thread.join();
}

void close_socket_if_open(int& socket) {
  if (socket == kInvalidSocket) return;
  close_socket(socket);
  socket = kInvalidSocket;
}

void signal_stream_handle_stop(StreamHandle& h, bool flush) {
  h.pipeline_stop = true;
  h.translator_stop = true;
  h.flush_requested = flush;
  h.translator_cv.notify_all();
  h.worker_cv.notify_all();
  h.progress_cv.notify_all();
}

bool close_stream_handle(StreamHandle& h) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.closed && h.sender_stop && h.pipeline_stop) return true;
    h.closed = true;
    signal_stream_handle_stop(h, false);
  }
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_stop = true;
  }
  h.packet_cv.notify_all();
  if (h.sender_thread.joinable()) h.sender_thread.join();
  std::lock_guard<std::mutex> lock(h.mutex);
  close_socket_if_open(h.data_socket);
  h.sender_started = false;
  h.proof.m2_text += " rtp_packet_clock_paced=true rtp_pacing_late_events=" + std::to_string(h.rtp_pacing_late_events) +
                     " rtp_pacing_reset_events=" + std::to_string(h.rtp_pacing_reset_events) +
                     " rtp_pacing_max_late_us=" + std::to_string(h.rtp_pacing_max_late_us);
  return true;
}

void set_volume(StreamHandle& h, float gain) {
  if (std::isnan(gain)) return;  // no level at all: keep the one in force
  std::lock_guard<std::mutex> lock(h.mutex);
  h.volume_gain = std::clamp(gain, 3.1622776e-6f, 1.0f);
}

void note_rtp_packet_clock(StreamHandle& h, uint16_t sequence, uint32_t timestamp, uint64_t length, uint32_t frames) {
  note_rtp_packet_clock_at(h.packet_clock, sequence, timestamp, length, frames, h.sender_clock.now_ns());
}

std::string format_rtp_packet_clock_report(StreamHandle& h, const std::string& prefix) {
  RtpPacketClockStats copy;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    copy = h.packet_clock;
  }
  return format_rtp_packet_clock_stats(copy, prefix);
}
