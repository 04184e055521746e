#include "pipeline/paced_wake.h"

#include "core/clock.h"
#include "pipeline/stream_handle.h"

bool sender_keeps_its_pace(const StreamHandle& h) {
  if (!h.sender_running || h.sender_paused) return false;
  // The clock's next deadline, the one after the packet in hand, already
  // passed: the sender will send without waiting.
  return !h.pacing.started || h.pacing.next_deadline_ns > h.sender_clock.now_ns();
}

int64_t next_paced_wake_ns(int64_t last_tick_ns, int64_t now_ns) {
  const int64_t packet_ns = media_frames_to_ns(kRtpFramesPerPacket);
  const int64_t next = last_tick_ns + packet_ns;
  const bool on_time = last_tick_ns != 0 && next > now_ns && next <= now_ns + packet_ns;
  return on_time ? next : now_ns + packet_ns / 2;
}
