"""Arrival times of datagrams as the kernel stamped them. A reading thread that
is scheduled late does not move them, so the spacing of a sender's packets and
their order across sockets hold however busy the machine is. A socket may also
report how many datagrams its kernel queue dropped (full while the reader was
starved): a gap in what was read is then told apart from one in what was sent."""

import socket
import struct
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux values; not every Python names them
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)

# A sender's pre-roll burst of audio datagrams outruns a reader starved for a
# second; the default queue (about 200 KB) holds some ninety of them.
RECEIVE_QUEUE_BYTES = 4 << 20


def enable_arrival_stamps(sock):
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)


def enlarge_receive_queue(sock):
    """SO_RCVBUF is capped at net.core.rmem_max, about 200 KB on a fresh machine; a process with
    CAP_NET_ADMIN (CI runs as root) may go past it."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_QUEUE_BYTES)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_QUEUE_BYTES)


def enable_drop_counts(sock):
    sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)


def recv_stamped_counting_drops(sock, size):
    """(datagram, peer, arrival in realtime nanoseconds or None when the kernel gave no stamp, the
    datagrams the socket's queue dropped before this one arrived: 0 unless enable_drop_counts was called)."""
    datagram, ancillary, _, peer = sock.recvmsg(size, socket.CMSG_SPACE(16) + socket.CMSG_SPACE(4))
    stamp, drops = None, 0
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            stamp = seconds * 1_000_000_000 + nanoseconds
        elif level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL:
            drops = struct.unpack("I", value[:4])[0]
    return datagram, peer, stamp, drops


def monotonic_arrival_ns(realtime_ns):
    """A kernel stamp moved onto the monotonic clock that the tests read; now when there is none."""
    if realtime_ns is None:
        return time.monotonic_ns()
    return realtime_ns - (time.time_ns() - time.monotonic_ns())
