"""Arrival times of datagrams as the kernel stamped them. A reading thread that
is scheduled late does not move them, so the spacing of a sender's packets and
their order across sockets hold however busy the machine is."""

import socket
import struct
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux value; not every Python names it


def enable_arrival_stamps(sock):
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)


def recv_kernel_stamped(sock, size):
    """(datagram, peer, arrival in realtime nanoseconds, or None when the kernel gave no stamp)."""
    datagram, ancillary, _, peer = sock.recvmsg(size, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            return datagram, peer, seconds * 1_000_000_000 + nanoseconds
    return datagram, peer, None


def monotonic_arrival_ns(realtime_ns):
    """A kernel stamp moved onto the monotonic clock that the tests read; now when there is none."""
    if realtime_ns is None:
        return time.monotonic_ns()
    return realtime_ns - (time.time_ns() - time.monotonic_ns())
