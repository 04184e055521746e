#pragma once
// The single process-wide control session with a receiver (g_state's
// control_session). Callers hold g_state.control_session_mutex around every
// operation; inside, request_mutex covers each encrypted RTSP request and
// state_mutex the short updates of the phase, the flags, the proof and the
// service threads' counters. Lock order: control_session_mutex, request_mutex,
// state_mutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/hkp_client.h"
#include "core/transport_chain_proof.h"
#include "net/endpoint.h"
#include "platform/socket_interrupt.h"
#include "rtp/rtp_packet.h"
#include "rtp/service_board.h"
#include "session/required_identity.h"

struct StreamHandle;

enum class SerializerPhase : int32_t {
  Idle = 0,
  Pairing = 1,
  SetupRecord = 2,
  Streaming = 3,
  Degraded = 4,
  Recovering = 5,
  Faulted = 6,
  Stopping = 7,
  TeardownSent = 8,
  Closed = 9,
  Parked = 10,
};

// Summary of the last completed SETUP/RECORD; its destination address is where RTP goes.
struct SessionTransportRecord {
  std::string rtsp_session_id;
  std::string session_uuid;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint16_t local_control_port = 0;
  uint16_t local_timing_port = 0;
  uint16_t first_rtp_seq = 0;
  uint32_t first_rtp_timestamp = 0;
  uint32_t ssrc = 0;
  std::string data_destination;
  std::string destination_address;  // no brackets, no port
  std::string ip_family = "ipv4";
  uint32_t scope_id = 0;
  bool established = false;
  bool rtx_listener_started = false;  // under state_mutex
  uint32_t frames_per_packet = 352;
};

struct ControlSession {
  ControlSession();
  ~ControlSession();  // joins both service threads before any member goes
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  std::string rtsp_session_id;
  std::string session_uuid;
  uint16_t event_port = 0;
  bool event_channel_connected = false;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
  uint16_t record_status = 0;
  uint16_t first_rtp_seq = 0;
  uint32_t first_rtp_timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t frames_per_packet = 352;
  SessionTransportRecord transport;
  ResponderListenerStats responder_listener_stats;  // under state_mutex
  bool connected = false;
  ConnectFailure last_connect_failure = ConnectFailure::None;  // why the last connect_with_pin failed
  uint8_t last_pairing_error = 0;  // the receiver's pair-setup error value in that failure; 0 for none
  // The device id GET /info gave when the last connect_with_pin asked for
  // one; "" for none.
  std::string last_answered_identity;
  // What the last connect_with_pin required of the receiver it paired with.
  RequiredIdentity required_identity;
  std::unique_ptr<HkpClient> client;
  std::optional<NetworkEndpoint> endpoint;
  std::atomic<uint64_t> receiver_network_epoch_counter{0};
  uint64_t receiver_network_generation = 0;
  std::string receiver_identity;
  std::string receiver_hostname;
  // Sent as "shk" in SETUP2; only its fingerprint is ever written, and it is
  // wiped at every per-session reset and at destruction.
  RtpStreamKey stream_key;
  bool stream_key_ready = false;
  uint16_t local_control_port = 0;
  uint16_t local_timing_port = 0;
  uint32_t own_stream_connection_id = 0;
  int control_socket = -1;
  // The stream handle that sends its time-sync packets on control_socket; it is
  // closed before that socket is, so its sender never writes to a reused number.
  StreamHandle* control_socket_borrower = nullptr;
  int timing_socket = -1;
  int event_socket = -1;
  TransportChainProof proof;  // under state_mutex
  std::mutex state_mutex;
  std::mutex request_mutex;
  // The control connection's blocking waits (connect, pairing, every request),
  // so that a stop can end them from any thread without taking either mutex.
  SocketInterrupt waits;
  // The mutex every caller holds around the session's operations (g_state's
  // control_session_mutex), checked in debug builds where the control socket
  // is registered for a wait or closed; none for a session a test owns alone.
  std::mutex* guard = nullptr;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> shutdown_in_progress{false};
  std::atomic<bool> teardown_sent{false};
  SerializerPhase phase = SerializerPhase::Idle;  // under state_mutex
  std::atomic<uint8_t> timing_responder_running{0};
  std::thread timing_responder_thread;
  std::atomic<uint8_t> rtx_listener_running{0};
  std::thread rtx_listener_thread;
};

[[nodiscard]] SessionTransportRecord init_session_transport_record(const std::string& session_uuid);
// Copy of the session's proof, taken under state_mutex.
[[nodiscard]] TransportChainProof snapshot_transport_chain_proof(ControlSession& session);
// Replaces M7 and M8 with their texts from the given proof; nothing else.
void store_bonjour_endpoint_proofs(ControlSession& session, const TransportChainProof& proof);
// Runs one update of the proof under state_mutex.
template <typename Update>
void update_session_proof(ControlSession& session, Update&& update) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  update(session.proof);
}
void set_session_phase(ControlSession& session, SerializerPhase phase);
// Debug builds: stops the program when the session has a guard that the
// calling thread does not hold. The heartbeat registers waits on the control
// socket that the worker closes; only that lock keeps a close (and the reuse
// of its number) out of a registered wait.
void expect_control_lock_held(const ControlSession& session);
// The wait of one blocking step on the control connection's socket (the
// client exists); the caller holds the guard.
[[nodiscard]] SocketWait control_socket_wait(ControlSession& session, SocketWaitKind kind);
// Closes the borrowing stream handle, stops both service threads and closes
// the three local sockets.
void stop_session_services(ControlSession& session);
// Each stops and joins one service thread; a thread that is not running is
// left alone. Started by the functions of session/service_threads.h.
void stop_control_rtx_listener(ControlSession& session);
void stop_timing_responder(ControlSession& session);
// The worker's call before it destroys the handle that borrows control_socket.
void release_control_socket_borrower(ControlSession& session, const StreamHandle& handle);
// Overwrites the stream key and clears its ready flag.
void wipe_stream_key(ControlSession& session);
