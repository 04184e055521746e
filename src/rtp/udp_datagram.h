#pragma once
// The stream's UDP sockets and the one datagram send that every RTP, time-sync
// and retransmission packet goes through. Free functions; any thread may send
// on a socket while another receives on it.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/socket_api.h"

enum class UdpSocketRole { RtpData, Control };

struct UdpSocketSettings {
  int send_buffer = 0;
  int receive_buffer = 0;
  int type_of_service = 0;
};

// Settings of a role, read from the environment at each call.
[[nodiscard]] UdpSocketSettings udp_socket_settings(UdpSocketRole role);
// QOM_UDP_SEND_RETRY_ATTEMPTS: default 3, clamped to 1..8.
[[nodiscard]] int udp_send_attempts();
// Errors (Winsock numbering) after which another attempt may succeed.
[[nodiscard]] bool is_transient_udp_send_error(int wsa_code);

// Opens and binds a UDP socket of the role on the wildcard address (family 1:
// IPv6, else IPv4) with an ephemeral port. True when bound with a non-zero port.
[[nodiscard]] bool open_udp_socket(int& socket_out, uint16_t& port_out, UdpSocketRole role, int family);
[[nodiscard]] bool open_control_udp_socket(int& socket_out, uint16_t& port_out, int family);

struct UdpSendReport {
  int last_error = 0;  // Winsock numbering
  int64_t elapsed_us = 0;
  int attempts = 0;
};

// Sends the datagram whole to an address literal and port, retrying transient
// errors with growing pauses. Bytes sent, or -1.
[[nodiscard]] int64_t send_udp_datagram(const std::string& address, uint16_t port, int socket,
                                        std::span<const uint8_t> datagram, UdpSendReport* report = nullptr);
// A datagram send as a value: send_udp_datagram, or what a test puts between
// a sender and the wire.
using UdpDatagramSend =
    std::function<int64_t(const std::string&, uint16_t, int, std::span<const uint8_t>, UdpSendReport*)>;
// One attempt, no retry, back to where a received request came from: the
// replies to requests. Bytes sent, or -1.
[[nodiscard]] int64_t reply_udp_datagram(int socket, const sockaddr_storage& to, std::span<const uint8_t> datagram);
