/*
 * One switch turns errno values into Winsock numbers, and last_socket_error feeds it the thread's
 * errno, so it must run before another call overwrites that.
 */
#include "platform/socket_errors.h"

#include <cerrno>

int winsock_error_code(int errno_value) {
  switch (errno_value) {
    case EINTR: return kWsaInterrupted;
    case EACCES: return 10013;
    case EINVAL: return kWsaInvalidArgument;
    case EAGAIN: return kWsaWouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, as a duplicate case label is an error.
    case EWOULDBLOCK: return kWsaWouldBlock;
#endif
    case EINPROGRESS: return kWsaInProgress;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return kWsaConnectionReset;
    // Sending on a broken connection reads as 10054 too, so callers cannot tell it from a reset.
    case EPIPE: return kWsaConnectionReset;
    case ENOBUFS: return 10055;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return errno_value;
  }
}

int last_socket_error() { return winsock_error_code(errno); }
