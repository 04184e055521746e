#pragma once
// What ended a failed control exchange, as the exchange saw it: the receiver
// closed the connection or it broke (reset, aborted), the answer did not come
// whole within the I/O time-out, the receiver refused the connection, or what
// came could not be read or used (malformed, oversized, another request's
// CSeq, a frame that fails authentication). Each of them leaves the connection
// unusable, so the kind travels with the connection (HkpClient) and callers
// decide on it, never on the failure's text. Pure; any thread.
#include <cstdint>

enum class RtspFailureKind : uint8_t { Closed, Reset, TimedOut, Refused, Protocol };

// "closed", "reset", "timed_out", "refused", "protocol".
[[nodiscard]] const char* rtsp_failure_kind_name(RtspFailureKind kind);
// The kind of a send or receive that failed with the socket error `wsa`
// (Winsock numbering; 0 when the peer's end of stream ended the read).
[[nodiscard]] RtspFailureKind rtsp_failure_kind_of_socket_error(int wsa);
