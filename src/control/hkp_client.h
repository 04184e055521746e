#pragma once
// The RTSP control client of one receiver, owned by the control session. It has
// no lock of its own: every use happens under the control session's mutex, so
// CSeq numbers and frame counters advance in request order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/rtsp_failure_kind.h"
#include "control/secret_bytes.h"

// The transient pair-setup PIN that receivers expect. It is a fixed protocol
// value, not a user secret; this is the one place that names it.
inline constexpr const char* kDefaultTransientPin = "2963";

// Why a connect-and-pair attempt failed, as the line a person reads names it.
// OtherDevice, Unconfirmed and IdsDisagree: the connect asked for one device
// and left what answered before pairing.
enum class ConnectFailure {
  None,
  NoEndpoint,
  Refused,
  NoAnswer,
  PinRefused,
  PairingFailed,
  OtherDevice,  // GET /info named another device than the one asked for
  Unconfirmed,  // GET /info named none, and nothing heard named the one asked for there
  IdsDisagree,  // multicast DNS named the one asked for there, GET /info another device
};

// Pairing progress of one control client; read by the bootstrap proof line.
struct HkpBootstrapProof {
  bool tcp_connected = false;
  bool get_info_attempted = false;
  bool get_info_ok = false;
  bool m1_sent = false;
  bool m2_received = false;
  bool m3_sent = false;
  bool m4_received = false;
  bool control_cipher_installed = false;
  std::string pin = kDefaultTransientPin;  // the PIN in use as loggable_pin shows it
  std::string m1_body_hex;
  std::string session_key_hash_only;  // fnv1a64_hex of the SRP session key, after M4
  std::string last_error;
  ConnectFailure failure = ConnectFailure::None;
  // The error item (type 7) the receiver answered a pairing step with; 0 for none.
  uint8_t receiver_error = 0;
};

// Keys, counters and copies of the last outgoing frame of the control channel.
// Installed exactly when both keys are 32 bytes long.
struct ControlCipherState {
  SecretBytes write_key;
  SecretBytes read_key;
  int direction = 0;  // 0 normal, 1 swapped
  uint64_t write_counter = 0;
  uint64_t read_counter = 0;
  uint64_t last_write_counter = 0;
  std::vector<uint8_t> last_aad;
  std::vector<uint8_t> last_nonce;
  std::vector<uint8_t> last_ciphertext;
  std::vector<uint8_t> last_tag;
  std::vector<uint8_t> last_frame;
};

struct HkpClient {
  HkpClient();
  ~HkpClient();  // closes the socket; sends nothing
  HkpClient(const HkpClient&) = delete;
  HkpClient& operator=(const HkpClient&) = delete;

  int sock = -1;     // connected control socket, -1 when closed
  std::string host;  // numeric peer address, no brackets, no zone
  uint16_t port = 0;
  int cseq = 1;            // CSeq of the next request; never reset
  std::string device_id;   // "AA:BB:CC:DD:EE:FF"
  std::string dacp_id;     // device_id without colons
  std::string session_id;  // RTSP session id, empty until a response names one
  std::vector<uint8_t> info_body;
  std::string last_request_head;
  std::vector<uint8_t> last_request_bytes;  // plaintext; a key it carried is replaced by its fingerprint
  std::string last_request_method;
  uint32_t last_request_cseq = 0;
  // Why no request may follow on this connection, empty while it may: an answer
  // that timed out or came apart could still arrive and be read as the answer
  // to the next request.
  std::string unusable_reason;
  // What ended the connection's use, set together with unusable_reason.
  std::optional<RtspFailureKind> unusable_kind;
  ControlCipherState cipher;
  SecretBytes session_key;  // SRP K, 64 bytes after pair-setup
  HkpBootstrapProof bootstrap;
};

[[nodiscard]] std::unique_ptr<HkpClient> make_hkp_client();
// Closes the client's socket when it is open and marks it closed.
void close_hkp_socket(HkpClient& client);
// Six random bytes as upper-case hex pairs joined by ':' (17 characters).
[[nodiscard]] std::string make_random_device_id();
// Random RFC 4122 version-4 UUID, upper-case 8-4-4-4-12 (36 characters).
[[nodiscard]] std::string make_session_uuid();
[[nodiscard]] bool is_control_cipher_installed(const HkpClient& client);
[[nodiscard]] bool is_cipher_installed(const ControlCipherState& cipher);
// "swapped_read_write" for direction 1, "normal_write_read" otherwise.
[[nodiscard]] const char* cipher_direction_name(const ControlCipherState& cipher);
[[nodiscard]] std::string control_cipher_direction_text(const HkpClient& client);
// "<prefix>: tcp_connected=.. .. pin=.. m1_body_hex=.. session_key_hash_only=.."
// and " last_error=.." when there is one; no line feed.
[[nodiscard]] std::string format_hkp_bootstrap_proof(const HkpBootstrapProof& proof, const std::string& prefix);
