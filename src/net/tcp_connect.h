#pragma once
// Bounded TCP connect, the connect of the event channel, the port probe
// of the TCP scan, keep-alive and the liveness check before a send. Each
// reports a truth value and, where callers log it, overwrites a key=value
// detail text (error numbers in the Winsock numbering). None logs, none
// throws, none takes a lock; any thread, each call touching only its socket.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// Connects a created, blocking socket within timeout_ms (<= 0 means 1500 ms).
// The socket is never closed here and is blocking again on every way out.
// `error` is the socket error that failed the connect (Winsock numbering: a
// refusal is 10061, the bound running out 10060), 0 on success; callers
// decide by it, the detail is for the log.
[[nodiscard]] bool connect_with_timeout(int sock, const sockaddr* address, socklen_t length, int32_t timeout_ms,
                                        std::string& detail, int& error);
// How long a connect to a receiver may take, by the address family.
inline constexpr int32_t kConnectBoundIpv4Ms = 3500;
inline constexpr int32_t kConnectBoundIpv6Ms = 1800;

// Connect to a numeric address text (IPv6 may carry "%zone") within timeout_ms
// (<= 0: the family's bound above), so an address that drops every SYN costs
// seconds, not the system's two minutes. On success sock holds the open,
// blocking socket with keep-alive on; on failure it holds kInvalidSocket, or
// is untouched when the text is no address.
[[nodiscard]] bool connect_tcp_endpoint(std::string_view address, uint16_t port, int& sock, int32_t timeout_ms = 0);
// True when a TCP connection to address:port (IPv4) could be made within timeout_ms.
[[nodiscard]] bool probe_tcp_port(std::string_view address, uint16_t port, int32_t timeout_ms);
// SO_KEEPALIVE with 1000 ms idle and 1000 ms between probes.
[[nodiscard]] bool enable_tcp_keepalive(int sock, std::string& detail);
// True when SO_ERROR is 0 and a zero-byte send is accepted (or would block).
// Otherwise `error` holds the socket error that failed the check (Winsock
// numbering; 0 for no socket at all).
[[nodiscard]] bool check_socket_alive(int sock, std::string& detail, int& error);
[[nodiscard]] bool check_socket_alive(int sock, std::string& detail);
void close_socket_if_valid(int32_t sock);
