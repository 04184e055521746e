#pragma once
// The single process-wide control session with a receiver. Every request on it
// is made under g_state.control_session_mutex; proof and statistics under
// proof_mutex.
#include <atomic>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/hkp_client.h"
#include "core/transport_chain_proof.h"

struct ControlSession {
  ControlSession();
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  std::unique_ptr<HkpClient> client;
  bool connected = false;
  std::string endpoint_text;
  std::string address_family = "ipv4";
  std::string session_uuid;
  uint64_t stream_id = 0;
  uint32_t frames_per_packet = 352;
  uint16_t data_port = 0;
  std::array<uint8_t, 32> stream_key{};

  int control_socket = -1;
  uint16_t control_local_port = 0;
  int timing_socket = -1;
  uint16_t timing_local_port = 0;
  int event_socket = -1;
  uint16_t first_rtp_seq = 0;

  std::mutex proof_mutex;  // guards proof and the listener/responder statistics
  TransportChainProof proof;

  // Control-port listener statistics (retransmission requests).
  bool rtx_listener_active = false;
  uint64_t rtx_listener_start_count = 0;
  uint16_t rtx_listener_local_port = 0;
  uint16_t rtx_listener_remote_port = 0;
  uint64_t control_rx_datagrams = 0;
  uint64_t control_rx_bytes = 0;
  uint64_t control_rx_pt85_parsed = 0;
  uint64_t control_rx_pt84_seen = 0;
  uint64_t control_rx_rejected = 0;

  // Timing responder statistics.
  uint64_t timing_responder_start_count = 0;
  uint16_t timing_responder_local_port = 0;
  uint16_t timing_last_peer_port = 0;
  uint64_t timing_rx_datagrams = 0;
  uint64_t timing_replies_sent = 0;
  uint64_t timing_pt83_replies_sent = 0;
  uint64_t timing_ntp_replies_sent = 0;
  uint64_t timing_unanswered_up_to_3_bytes = 0;
  uint64_t timing_unanswered_4_bytes_or_more = 0;

  std::atomic<uint8_t> timing_responder_running{0};
  std::atomic<uint8_t> rtx_listener_running{0};
  std::thread timing_responder_thread;
  std::thread rtx_listener_thread;
};

// Copy of the control session's proof, taken under its proof mutex.
[[nodiscard]] TransportChainProof snapshot_transport_chain_proof(ControlSession& session);
// Replaces the session's M7 and M8 flags and texts with the given proof's; the
// caller holds control_session_mutex.
void store_bonjour_endpoint_proofs(ControlSession& session, const TransportChainProof& proof);
