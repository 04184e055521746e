// Time-sync packets sent on a StreamHandle's control socket: the periodic one
// after audio packets and the recovery burst.
#include "pipeline/stream_time_sync.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fsm/network_shadow.h"
#include "net/endpoint.h"
#include "pipeline/stream_handle.h"
#include "rtp/time_sync.h"
#include "rtp/udp_datagram.h"

namespace {

constexpr uint32_t kPt84IntervalFrames = 44100;
constexpr uint32_t kBurstMaxPauseMs = 250;

struct BurstTarget {
  std::string destination;
  uint16_t port = 0;
  uint16_t local_port = 0;
  int socket = kInvalidSocket;
  uint32_t timestamp = 0;
  uint64_t clock_restarts = 0;
};

BurstTarget copy_burst_target(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  uint32_t ts = h.burst_sync_timestamp;
  if (ts == 0) ts = h.time_sync_timestamp;
  if (ts == 0) ts = h.next_timestamp;
  return BurstTarget{h.control_destination, h.control_port, h.local_control_port, h.control_socket, ts,
                     h.packet_clock_restarts};
}

}  // namespace

void plan_periodic_pt84(StreamHandle& h, const RtpQueuedPacket& sent, PeriodicSyncPlan& plan) {
  plan.due = false;
  if (!h.periodic_pt84_armed || h.control_destination.empty() || h.control_port == 0 ||
      h.control_socket == kInvalidSocket) {
    return;
  }
  const bool fresh = h.time_sync_sent && sent.timestamp - h.time_sync_timestamp < kPt84IntervalFrames;
  if (fresh) return;
  plan.due = true;
  plan.destination = h.control_destination;  // keeps the plan's storage
  plan.port = h.control_port;
  plan.socket = h.control_socket;
  plan.family = h.control_destination_family;
  plan.local_port = h.local_control_port;
  plan.timestamp = sent.timestamp;
}

void send_periodic_pt84(StreamHandle& h, const PeriodicSyncPlan& plan) {
  // Only this thread restarts the packet clock, so the planned stamp is still
  // the current clock's; the lock keeps a burst's older stamp from following it.
  std::unique_lock<std::mutex> send_lock(h.time_sync_send_mutex);
  std::vector<uint8_t> packet = build_pt84_sync_packet(plan.timestamp, ntp_time_now());
  int64_t result = h.control_send(plan.destination, plan.port, plan.socket, packet, nullptr);
  bool full = result == static_cast<int64_t>(packet.size());
  note_shadow_pt84_sent(full);
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (full) {
      h.time_sync_sent = true;
      h.time_sync_timestamp = plan.timestamp;
      h.proof.m4 = true;
      count = ++h.time_sync_packets_sent;
    } else {
      count = ++h.time_sync_send_failures;
    }
  }
  send_lock.unlock();
  // The proof text is composed without the mutex and only moved in under it.
  std::string text;
  if (full) {
    text = "timing_responder_alive=true control_socket_reused=true " + format_local_bind(plan.family, plan.local_port) +
           " periodic_pt84=true sync_packets_sent=" + std::to_string(count) +
           " last_rtp_ts=" + std::to_string(plan.timestamp) + " bytes=" + std::to_string(result) +
           " control_dst=" + format_address_port(plan.destination, plan.port) +
           " rule=RC2A6_periodic_PT84_timing_freshness_restore_no_RTP_clock_mutation";
  } else {
    text = "zeVAdez PT84_PERIODIC_TX_FAIL: sent=" + std::to_string(result) + " control_dst=" + plan.destination + ":" +
           std::to_string(plan.port) + " errors=" + std::to_string(count);
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.proof.m4_text = std::move(text);
}

bool send_pt84_resync_burst(StreamHandle& h, uint32_t count, uint32_t spacing_ms, std::string& text) {
  std::unique_lock<std::mutex> send_lock(h.time_sync_send_mutex);
  BurstTarget target = copy_burst_target(h);
  if (target.destination.empty() || target.port == 0 || target.socket == kInvalidSocket) {
    text += "zeVAdez NET_RECOVERY_PT84_RESYNC_SKIPPED: reason=control_socket_not_ready\n";
    return false;
  }
  uint32_t n = count <= 1 ? 1 : count;
  uint32_t pause_ms = std::min(spacing_ms, kBurstMaxPauseMs);
  uint64_t good = 0;
  uint32_t last_good_timestamp = 0;
  uint64_t last_good_clock_restarts = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    // Each packet carries the stamp of the clock at its send: the sender may
    // restart its clock during the pause before it. The stamp is taken and
    // sent under the time-sync send lock: a restart after the copy sends its
    // own time-sync after this one, never before.
    if (i > 1) {
      send_lock.lock();
      target = copy_burst_target(h);
    }
    std::vector<uint8_t> packet = build_pt84_sync_packet(target.timestamp, ntp_time_now());
    bool sent = h.control_send(target.destination, target.port, target.socket, packet, nullptr) ==
                static_cast<int64_t>(packet.size());
    send_lock.unlock();
    note_shadow_pt84_sent(sent);
    if (sent) {
      ++good;
      last_good_timestamp = target.timestamp;
      last_good_clock_restarts = target.clock_restarts;
    }
    if (i < n && spacing_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.time_sync_packets_sent += good;
  h.time_sync_send_failures += n - good;
  if (good > 0 && h.packet_clock_restarts == last_good_clock_restarts) {
    h.time_sync_sent = true;
    h.time_sync_timestamp = last_good_timestamp;
  } else if (good > 0) {
    // The packet clock restarted after the stamp the receiver got last was
    // taken: that was the old clock's, so the next packet sent carries a
    // time-sync of the new clock.
    h.time_sync_sent = false;
  }
  if (good > 0) h.proof.m4 = true;
  int32_t family = is_ipv6_literal(target.destination) ? kFamilyIpv6 : kFamilyIpv4;
  h.proof.m4_text = "zeVAdez NET_RECOVERY_PT84_RESYNC_BURST: requested=" + std::to_string(n) +
                    " ok=" + std::to_string(good) + " fail=" + std::to_string(n - good) + " " +
                    format_local_bind(family, target.local_port) +
                    " control_dst=" + format_address_port(target.destination, target.port) +
                    " rtp_ts=" + std::to_string(target.timestamp) + " spacing_ms=" + std::to_string(pause_ms) +
                    " rule=heartbeat_soft_fault_resync_without_touching_RTP_packet_clock";
  text += h.proof.m4_text + "\n";
  return good > 0;
}
