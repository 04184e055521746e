#pragma once
// Time-sync packets sent on a StreamHandle's control socket. The periodic one
// of the RTP sender is chosen under the handle's mutex right after an audio
// packet went out, sent and recorded without holding the mutex across the
// send and its retries, so that a producer waiting for the handle never waits
// for the network.
#include <cstdint>
#include <string>

#include "rtp/rtp_queued_packet.h"

struct StreamHandle;

// Kept by the sender from packet to packet: the destination text keeps its
// storage, so choosing the same target again allocates nothing.
struct PeriodicSyncPlan {
  bool due = false;
  std::string destination;
  uint16_t port = 0;
  int socket = -1;
  int family = 0;
  uint16_t local_port = 0;
  uint32_t timestamp = 0;
};

// Mutex held: whether the packet just sent is due a time-sync packet (one per
// 44100 RTP frames), and where it goes.
void plan_periodic_pt84(StreamHandle& handle, const RtpQueuedPacket& sent, PeriodicSyncPlan& plan);
// Mutex not held: sends the planned packet, then records the result under the mutex.
void send_periodic_pt84(StreamHandle& handle, const PeriodicSyncPlan& plan);
// A burst of time-sync packets on the handle's control socket; appends one line.
bool send_pt84_resync_burst(StreamHandle& handle, uint32_t count, uint32_t spacing_ms, std::string& text);
