#pragma once
// Socket error numbers as the texts print them: Linux errno values mapped to
// the Winsock numbers the log lines and error classes are written in.
// Stateless; any thread.

// EINTR 10004, EACCES 10013, EINVAL 10022, EAGAIN/EWOULDBLOCK 10035,
// EINPROGRESS 10036, EALREADY 10037, ENOTSOCK 10038, EMSGSIZE 10040,
// ENETDOWN 10050, ENETUNREACH 10051, ENETRESET 10052, ECONNABORTED 10053,
// ECONNRESET and EPIPE 10054, ENOBUFS 10055, ENOTCONN 10057, ESHUTDOWN 10058,
// ETIMEDOUT 10060, ECONNREFUSED 10061, EHOSTDOWN 10064, EHOSTUNREACH 10065;
// any other value is returned as it is.
[[nodiscard]] int winsock_error_code(int errno_value);
