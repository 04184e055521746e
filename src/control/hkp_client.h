#pragma once
// The RTSP control client of one receiver, owned by the control session.
#include <cstdint>
#include <string>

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
  std::string pin;                  // transient pair-setup PIN used
  std::string m1_body_hex;
  std::string session_key_fnv1a64;  // fingerprint of the SRP session key, after M4
  std::string last_error;
};

struct HkpClient {
  int sock = -1;       // connected control socket, -1 when closed
  std::string host;    // numeric peer address, no brackets, no zone
  uint16_t port = 0;
  HkpBootstrapProof bootstrap;
};
