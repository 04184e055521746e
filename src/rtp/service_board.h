#pragma once
// What a service thread of the control session (the timing responder, the
// retransmit listener) may touch, and nothing more: the session's state mutex,
// the one proof the thread gives (M4 for the responder, M5 for the listener),
// the counters of both threads and the thread's own run flag. The session owns
// every field the board points at and joins the thread before any of them goes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Counters of the timing responder and the retransmit listener (under the
// board's state mutex).
struct ResponderListenerStats {
  uint64_t timing_responder_start_count = 0;
  uint16_t timing_responder_local_port = 0;
  uint16_t timing_last_peer_port = 0;
  uint64_t timing_rx_datagrams = 0;
  uint64_t timing_replies_sent = 0;
  uint64_t timing_pt83_replies_sent = 0;
  uint64_t timing_ntp_replies_sent = 0;
  uint64_t timing_unanswered_up_to_3_bytes = 0;
  uint64_t timing_unanswered_4_bytes_or_more = 0;
  uint64_t first_pt84_sent = 0;
  bool rtx_listener_active = false;
  uint64_t rtx_listener_start_count = 0;
  uint16_t rtx_listener_local_port = 0;
  uint16_t rtx_listener_remote_port = 0;
  uint64_t control_rx_datagrams = 0;
  uint64_t control_rx_bytes = 0;
  uint64_t control_rx_pt85_parsed = 0;
  uint64_t control_rx_pt84_seen = 0;
  uint64_t control_rx_rejected = 0;
};

struct ServiceBoard {
  std::mutex* state_mutex = nullptr;  // guards proven, proof_text and stats
  bool* proven = nullptr;
  std::string* proof_text = nullptr;
  ResponderListenerStats* stats = nullptr;
  std::atomic<uint8_t>* running = nullptr;  // the thread runs while it is not 0
};
