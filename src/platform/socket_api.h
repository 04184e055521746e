#pragma once
// The small socket layer under the network code: POSIX descriptors, poll in
// place of select, every TCP send without SIGPIPE. Sockets are plain int
// descriptors with kInvalidSocket meaning "none". Errors come back as Winsock
// numbers (platform/socket_errors.h). Any thread; no shared state.
#include <chrono>
#include <cstddef>
#include <cstdint>

struct sockaddr_storage;

inline constexpr int kInvalidSocket = -1;

// Switches O_NONBLOCK on or off; the result is ignored by design (callers go on either way).
void set_socket_nonblocking(int sock, bool nonblocking);

// Waits until the socket is writable (or reports an error/hang-up), at most timeout_ms.
// > 0 ready, 0 time-out, < 0 failure.
[[nodiscard]] int wait_socket_writable(int sock, int timeout_ms);

// One recv() that gives up at the deadline, whatever the socket's own receive
// time-out: the byte count (0 when the peer closed), or -1 with `error` set.
// Running out of time, the deadline's or the socket's (EAGAIN on a blocking
// socket), is 10060 "timed out" as Winsock reports it, never would-block.
[[nodiscard]] long receive_before(int sock, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                                  int& error);

// True when a connected stream socket's peer has closed or reset it (its end
// of stream has arrived, or an error is pending); looks without waiting and
// reads nothing.
[[nodiscard]] bool stream_peer_gone(int sock);

// Reads the pending socket error (SO_ERROR) as a Winsock number; false when the read fails.
[[nodiscard]] bool read_socket_pending_error(int sock, int& error);

// send() with MSG_NOSIGNAL, so a dead peer gives an error and never a signal.
[[nodiscard]] long send_no_signal(int sock, const void* data, size_t size, int flags);

// recvfrom() into buffer; the datagram's full length, or -1 on error and for
// a datagram larger than the buffer (MSG_TRUNC), so oversized input fails.
[[nodiscard]] long receive_datagram(int sock, uint8_t* buffer, size_t size, sockaddr_storage& from);

// Closes the descriptor (any value the caller holds as open).
void close_socket(int sock);
// Closes the descriptor unless it is kInvalidSocket, and marks it so.
void close_socket_if_open(int& socket);
