#pragma once
// Socket error numbers as the program's texts print them: the host's errno is
// mapped onto the Winsock numbering ("WSA=10061", "SO_ERROR=10054"), so every
// log line and error class reads the same on every platform. Stateless.

// The Winsock number for a socket errno; any errno without one is returned unchanged.
[[nodiscard]] int winsock_error_code(int errno_value);

// winsock_error_code of the calling thread's errno.
[[nodiscard]] int last_socket_error();

inline constexpr int kWsaInterrupted = 10004;
inline constexpr int kWsaInvalidArgument = 10022;
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaConnectionAborted = 10053;
inline constexpr int kWsaConnectionReset = 10054;
inline constexpr int kWsaNotConnected = 10057;
inline constexpr int kWsaShutdown = 10058;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnectionRefused = 10061;
