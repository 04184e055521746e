#pragma once
// The periodic time-sync packet of the RTP sender: chosen under the handle's
// mutex right after an audio packet went out, sent and recorded without
// holding the mutex across the send and its retries, so that a producer
// waiting for the handle never waits for the network.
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
