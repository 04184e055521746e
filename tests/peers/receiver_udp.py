#!/usr/bin/python3
"""UDP side of the receiver emulator: audio data port, control port and timing client.

Written from the wire formats alone:
  audio datagram   = 12-byte RTP header || ChaCha20-Poly1305 ciphertext || 16-byte tag || 8-byte nonce trailer
                     nonce = 00000000 || trailer, AAD = header bytes 4..11 (timestamp, SSRC)
  time-sync (PT84) = 90 D4 seq(2) rtp_ts(4) ntp(8) rtp_ts(4)
  retransmit req   = 80 D5 seq(2) 0(4) start(2) count(2)   (or the 8-byte form: 80 D5 seq(2) start(2) count(2))
  retransmit reply = 80 D6 counter(2) 0(4) seq(2) || original datagram
  timing request   = 80 D2 ... receiver transmit time at 24..31 (32 bytes); reply 80 D3 (32 bytes)

Run as a program: it binds its sockets on 127.0.0.1 with ephemeral ports, writes them as JSON to
the --ports-file, runs one scenario and prints one JSON result line on standard output.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_peer.udp_stamps import enable_arrival_stamps, enable_drop_counts, enlarge_receive_queue, \
    recv_stamped_counting_drops  # noqa: E402

NTP_UNIX_OFFSET = 2208988800
RTP_OVERHEAD = 36
FRAMES_PER_PACKET = 352
PT84_INTERVAL_FRAMES = 44100


def ntp_now():
    t = time.time()
    seconds = int(t)
    return ((seconds + NTP_UNIX_OFFSET) << 32) | int((t - seconds) * (1 << 32))


def ntp_to_unix(ntp):
    return (ntp >> 32) - NTP_UNIX_OFFSET + (ntp & 0xFFFFFFFF) / float(1 << 32)


def expected_payload(index, length):
    """The payload the test sender puts into its index-th packet (0-based)."""
    return bytes(((index * 7) + j) & 0xFF for j in range(length))


def bind_udp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    enable_arrival_stamps(sock)
    enlarge_receive_queue(sock)
    enable_drop_counts(sock)
    sock.bind(("127.0.0.1", 0))
    return sock


def recv_stamped(sock):
    """One datagram with the kernel's arrival time, which orders datagrams across sockets, and the
    datagrams the socket's queue has dropped so far (the reader was starved, not the sender at fault)."""
    datagram, _, stamp, drops = recv_stamped_counting_drops(sock, 2048)
    return datagram, stamp if stamp is not None else time.monotonic_ns(), drops


def open_datagram(aead, datagram):
    """The payload of an audio datagram, or None when it does not authenticate."""
    header, body = datagram[:12], datagram[12:]
    ciphertext, tag, trailer = body[:-24], body[-24:-8], body[-8:]
    try:
        return aead.decrypt(b"\0" * 4 + trailer, ciphertext + tag, header[4:12])
    except InvalidTag:
        return None


class DataReceiver:
    """Receives, authenticates and checks audio datagrams."""

    def __init__(self, key, check_payload=True):
        self.aead = ChaCha20Poly1305(key)
        self.check_payload = check_payload
        self.plaintexts = []  # decrypted payloads in arrival order, when not checked against the test pattern
        self.sock = bind_udp()
        self.errors = []
        self.auth_failures = 0
        self.packets = []  # (seq, ts, datagram) of authenticated packets, in arrival order
        self.arrivals = []  # kernel arrival time of each of them
        self.by_seq = {}
        self.socket_drops = 0

    def port(self):
        return self.sock.getsockname()[1]

    def starvation_errors(self):
        """Audio the sender sent that this receiver never read: it was starved, the program was not at fault."""
        if not self.socket_drops:
            return []
        return ["this receiver's socket queue dropped %d datagrams while it was starved (load %s)"
                % (self.socket_drops, " ".join(open("/proc/loadavg").read().split()[:3]))]

    def handle(self, datagram, arrival_ns, socket_drops):
        self.socket_drops = socket_drops
        if len(datagram) < RTP_OVERHEAD:
            self.errors.append("short datagram %d" % len(datagram))
            return
        plaintext = open_datagram(self.aead, datagram)
        if plaintext is None:
            self.auth_failures += 1
            return
        self.check_header(datagram[:12], datagram[-8:], datagram, plaintext)
        self.arrivals.append(arrival_ns)

    def check_header(self, header, trailer, datagram, plaintext):
        seq, ts, ssrc = struct.unpack(">HII", header[2:12])
        index = len(self.packets)
        marker = bool(header[1] & 0x80)
        if header[0] != 0x80:
            self.errors.append("byte0 %02x" % header[0])
        if header[1] & 0x7F not in (96, 106):
            self.errors.append("payload type %d" % (header[1] & 0x7F))
        if marker != (index == 0):
            self.errors.append("marker %s on packet %d" % (marker, index))
        if len(datagram) != len(plaintext) + RTP_OVERHEAD:
            self.errors.append("overhead %d" % (len(datagram) - len(plaintext)))
        if not self.check_payload:
            self.plaintexts.append(plaintext)
        elif plaintext != expected_payload(index, len(plaintext)):
            self.errors.append("payload of packet %d" % index)
        if index < 65536 and trailer != struct.pack("<H", seq) + b"\0" * 6:
            self.errors.append("trailer of packet %d" % index)
        if self.packets:
            last_seq, last_ts, _ = self.packets[-1]
            if seq != (last_seq + 1) & 0xFFFF:
                self.errors.append("seq %d after %d (this receiver's socket queue dropped %d datagrams so far)"
                                   % (seq, last_seq, self.socket_drops))
            if ts != (last_ts + FRAMES_PER_PACKET) & 0xFFFFFFFF:
                self.errors.append("ts %d after %d" % (ts, last_ts))
            if ssrc != self.ssrc:
                self.errors.append("ssrc changed")
        else:
            self.ssrc = ssrc
        self.packets.append((seq, ts, datagram))
        self.by_seq[seq] = datagram


class ControlPort:
    """The receiver's control port: checks time-sync packets, asks for retransmissions."""

    def __init__(self):
        self.sock = bind_udp()
        self.errors = []
        self.syncs = []  # (sync seq, rtp ts, kernel arrival time)
        self.replies = []

    def port(self):
        return self.sock.getsockname()[1]

    def handle(self, datagram, arrival_ns, _socket_drops):
        if len(datagram) >= 2 and datagram[1] & 0x7F == 86:
            self.replies.append(datagram)
            return
        if len(datagram) != 20 or datagram[0] != 0x90 or datagram[1] != 0xD4:
            self.errors.append("control datagram %s" % datagram[:4].hex())
            return
        seq, ts, ntp, ts_again = struct.unpack(">HIQI", datagram[2:20])
        if ts != ts_again:
            self.errors.append("pt84 timestamps differ")
        if abs(ntp_to_unix(ntp) - time.time()) > 2.0:
            self.errors.append("pt84 ntp off by %.3f s" % (ntp_to_unix(ntp) - time.time()))
        if self.syncs and seq != (self.syncs[-1][0] + 1) & 0xFFFF:
            self.errors.append("pt84 seq %d after %d" % (seq, self.syncs[-1][0]))
        self.syncs.append((seq, ts, arrival_ns))

    def check_syncs(self, data):
        if not self.syncs:
            self.errors.append("no pt84")
            return
        sent_ts = [ts for _, ts, _ in data.packets]
        first = self.syncs[0]
        if first[1] != sent_ts[0]:
            self.errors.append("first pt84 does not carry the first packet's timestamp")
        for _, ts, arrival in self.syncs:
            before = sum(1 for a in data.arrivals if a <= arrival)
            if before == 0 or sent_ts[before - 1] != ts:
                self.errors.append("pt84 ts %d not right after its audio packet (%d received before)" % (ts, before))
        for (_, prev_ts, _), (_, ts, _) in zip(self.syncs, self.syncs[1:]):
            step = (ts - prev_ts) & 0xFFFFFFFF
            if step != 126 * FRAMES_PER_PACKET:
                self.errors.append("pt84 step %d" % step)


def wait_for_release(args):
    """With --hold, reads nothing until one datagram reaches the release port (or --max-seconds pass):
    the datagrams sent meanwhile wait in the kernel, as they do for a receiver that is not scheduled."""
    if args.release is None:
        return
    args.release.settimeout(args.max_seconds)
    try:
        args.release.recv(16)
    except socket.timeout:
        pass


def pump(data, control, until, deadline_s):
    """Reads both ports until until() holds or the deadline passes."""
    end = time.monotonic() + deadline_s
    while not until() and time.monotonic() < end:
        ready, _, _ = select.select([data.sock, control.sock], [], [], max(0.0, end - time.monotonic()))
        if data.sock in ready:
            data.handle(*recv_stamped(data.sock))
        if control.sock in ready:
            control.handle(*recv_stamped(control.sock))
    return until()


def run_capture(data, control, args):
    """Takes whatever audio comes until the stream has been idle for --idle-seconds (or --packets
    arrived), then writes the decrypted payloads, each behind its 4-byte big-endian length."""
    wait_for_release(args)
    end = time.monotonic() + args.max_seconds
    while time.monotonic() < end and not (args.packets and len(data.packets) >= args.packets):
        wait = args.idle_seconds if data.packets else end - time.monotonic()
        ready, _, _ = select.select([data.sock, control.sock], [], [], max(0.0, wait))
        if not ready and data.packets:
            break
        if data.sock in ready:
            data.handle(*recv_stamped(data.sock))
        if control.sock in ready:
            control.handle(*recv_stamped(control.sock))
    with open(args.payloads_out, "wb") as out:
        for plaintext in data.plaintexts:
            out.write(struct.pack(">I", len(plaintext)) + plaintext)
    first = data.arrivals[0] if data.arrivals else 0
    return {"arrival_ms": [round((a - first) / 1e6, 3) for a in data.arrivals]}


def pt85_request(start, count, layout, request_seq=1, byte1=0xD5, byte0=0x80):
    if layout == 12:
        return struct.pack(">BBHIHH", byte0, byte1, request_seq, 0, start, count)
    return struct.pack(">BBHHH", byte0, byte1, request_seq, start, count)


class RetransmitCheck:
    """Sends retransmission requests (from the control port unless said otherwise) and judges the replies."""

    def __init__(self, data, control, target):
        self.data, self.control, self.target = data, control, target
        self.errors = control.errors
        self.last_counter = None
        self.summary = {"valid_requests": 0, "invalid_requests": 0, "requested": 0, "replies": 0}

    def expect(self, request, seqs, valid=True, requested=None):
        """Sends one request; seqs are the sequence numbers whose replies must come, in order."""
        self.summary["valid_requests" if valid else "invalid_requests"] += 1
        if valid:
            self.summary["requested"] += requested if requested is not None else len(seqs)
        start = len(self.control.replies)
        self.control.sock.sendto(request, self.target)
        got = pump(self.data, self.control, lambda: len(self.control.replies) >= start + len(seqs), 3.0)
        if not got:
            self.errors.append("missing replies for %s" % request.hex())
        for reply, seq in zip(self.control.replies[start:], seqs):
            self.check_reply(reply, seq)

    def check_reply(self, reply, seq):
        self.summary["replies"] += 1
        counter, zero, reply_seq = struct.unpack(">HIH", reply[2:10])
        if reply[0] != 0x80 or reply[1] != 0xD6 or zero != 0 or reply_seq != seq:
            self.errors.append("reply head %s for %d" % (reply[:10].hex(), seq))
        if self.last_counter is not None and counter != (self.last_counter + 1) & 0xFFFF:
            self.errors.append("reply counter %d after %d" % (counter, self.last_counter))
        self.last_counter = counter
        if reply[10:] != self.data.by_seq.get(seq):
            self.errors.append("reply for %d is not the datagram sent" % seq)

    def from_second_socket(self, seq):
        """A request from another socket of the receiver's address: the reply must come back to that socket."""
        self.summary["valid_requests"] += 1
        self.summary["requested"] += 1
        other = bind_udp()
        other.sendto(pt85_request(seq, 1, 12), self.target)
        reply = recv_within(other, 3.0)
        other.close()
        if reply is None:
            self.errors.append("no reply on the socket that asked for %d" % seq)
            return
        self.check_reply(reply, seq)

    def nothing_before_probe(self, request, valid, requested=0):
        """A request that must get no reply, proven by a probe whose reply must come first."""
        self.summary["valid_requests" if valid else "invalid_requests"] += 1
        self.summary["requested"] += requested
        self.control.sock.sendto(request, self.target)
        probe_seq = self.data.packets[0][0]
        self.expect(pt85_request(probe_seq, 1, 12), [probe_seq])


def run_retransmit(data, control, args):
    target = ("127.0.0.1", args.sender_control_port)
    check = RetransmitCheck(data, control, target)
    seqs = [seq for seq, _, _ in data.packets]
    held = set(seqs)
    check.expect(pt85_request(seqs[1], 3, 12), seqs[1:4])
    check.expect(pt85_request(seqs[4], 2, 12, byte1=0x55), seqs[4:6])
    check.expect(pt85_request(seqs[6], 2, 8), seqs[6:8])
    check.expect(pt85_request(seqs[8], 0, 12), seqs[8:9], requested=1)
    wide = [(seqs[0] + i) & 0xFFFF for i in range(256)]
    check.expect(pt85_request(seqs[0], 1000, 12), [s for s in wide if s in held], requested=256)
    if 65535 in held and 0 in held:
        check.expect(pt85_request(65535, 2, 12), [65535, 0])
    check.from_second_socket(seqs[2])
    for seq in args.evicted:
        check.nothing_before_probe(pt85_request(seq, 1, 12), True, 1)
    check.nothing_before_probe(pt85_request(seqs[0], 1, 12, byte0=0x90), False)
    check.nothing_before_probe(pt85_request(seqs[0], 1, 12, byte0=0xC0), False)
    return check.summary


def run_ask_at_once(data, control, args):
    """Asks for every audio datagram the moment it arrives, as a receiver that took it for lost would,
    and judges each reply against the datagram that arrived."""
    target = ("127.0.0.1", args.sender_control_port)
    asked = []
    end = time.monotonic() + args.max_seconds
    while len(data.packets) < args.packets and time.monotonic() < end:
        ready, _, _ = select.select([data.sock, control.sock], [], [], max(0.0, end - time.monotonic()))
        if data.sock in ready:
            held = len(data.packets)
            data.handle(*recv_stamped(data.sock))
            if len(data.packets) > held:
                seq = data.packets[-1][0]
                control.sock.sendto(pt85_request(seq, 1, 12, request_seq=len(asked) + 1), target)
                asked.append(seq)
        if control.sock in ready:
            control.handle(*recv_stamped(control.sock))
    pump(data, control, lambda: len(control.replies) >= len(asked), args.idle_seconds)
    answered = set()
    for reply in control.replies:
        seq = struct.unpack(">H", reply[8:10])[0]
        if reply[:2] != b"\x80\xd6" or reply[10:] != data.by_seq.get(seq):
            control.errors.append("reply for %d is not the datagram sent" % seq)
        else:
            answered.add(seq)
    unanswered = [seq for seq in asked if seq not in answered]
    return {"asked": len(asked), "answered": len(answered), "unanswered": len(unanswered),
            "first_unanswered": unanswered[:8]}


def run_mend_gaps(data, control, args):
    """A receiver that asks for what it missed: when an audio datagram's sequence number skips ahead, it asks at
    once for the ones skipped, and takes each reply's datagram in their place. Every datagram, sent or resent,
    must authenticate and carry the test sender's payload for its place in the stream."""
    target = ("127.0.0.1", args.sender_control_port)
    first, last = None, None
    taken = {}  # index in the stream -> "sent" or "resent"
    asked = 0

    def take(datagram, how):
        seq = struct.unpack(">H", datagram[2:4])[0] if len(datagram) >= RTP_OVERHEAD else None
        plaintext = open_datagram(data.aead, datagram) if seq is not None else None
        if plaintext is None:
            control.errors.append("a %s datagram does not authenticate" % how)
            return None
        index = (seq - first) & 0xFFFF
        if plaintext != expected_payload(index, len(plaintext)):
            control.errors.append("payload of packet %d (%s)" % (index, how))
        taken[index] = how
        return seq

    end = time.monotonic() + args.max_seconds
    while len(taken) < args.packets and time.monotonic() < end:
        ready, _, _ = select.select([data.sock, control.sock], [], [], max(0.0, end - time.monotonic()))
        if data.sock in ready:
            datagram = data.sock.recv(2048)
            if first is None and len(datagram) >= 4:
                first = struct.unpack(">H", datagram[2:4])[0]
            seq = take(datagram, "sent")
            skipped = (seq - last - 1) & 0xFFFF if seq is not None and last is not None else 0
            if 0 < skipped < 0x8000:
                asked += skipped
                control.sock.sendto(pt85_request((last + 1) & 0xFFFF, skipped, 12, request_seq=asked), target)
            if seq is not None and (last is None or 0 < (seq - last) & 0xFFFF < 0x8000):
                last = seq
        if control.sock in ready:
            reply = control.sock.recv(2048)
            if len(reply) > 10 and reply[1] & 0x7F == 86 and first is not None:
                take(reply[10:], "resent")
    return {"received": len(taken), "asked": asked, "resent": sum(1 for how in taken.values() if how == "resent"),
            "not_received": [i for i in range(args.packets) if i not in taken][:8]}


def run_timing(args):
    client = bind_udp()
    target = ("127.0.0.1", args.sender_timing_port)
    errors, replies = [], 0
    for i in range(args.timing_requests):
        if i:
            time.sleep(0.5)  # the receiver's request cadence under test, not a wait for a condition
        origin = ntp_now()
        request = struct.pack(">BBHI", 0x80, 0xD2, 7 + i, 0x01020304) + b"\0" * 16 + struct.pack(">Q", origin)
        client.sendto(request, target)
        reply = recv_within(client, 2.0)
        if reply is None:
            errors.append("no timing reply %d" % i)
            continue
        replies += 1
        errors += check_timing_reply(request, reply)
    ntp_request = bytes([0x23, 0, 6, 0xEC]) + b"\0" * 36 + struct.pack(">Q", ntp_now())
    client.sendto(ntp_request, target)
    reply = recv_within(client, 2.0)
    errors += check_ntp_reply(ntp_request, reply)
    for silent in (b"\x01\x02\x03", b"\x80\x52" + b"\0" * 38):
        client.sendto(silent, target)
    client.sendto(ntp_request, target)
    reply = recv_within(client, 2.0)
    if reply is None or len(reply) != 48:
        errors.append("a short datagram was answered")
    return {"errors": errors, "timing_replies": replies}


def recv_within(sock, seconds):
    ready, _, _ = select.select([sock], [], [], seconds)
    return sock.recv(2048) if ready else None


def check_timing_reply(request, reply):
    errors = []
    if len(reply) != 32 or reply[:2] != b"\x80\xd3":
        return ["timing reply head %s len %d" % (reply[:2].hex(), len(reply))]
    if reply[2:8] != request[2:8] or reply[8:16] != request[24:32]:
        errors.append("timing reply fields not copied")
    received, transmitted = struct.unpack(">QQ", reply[16:32])
    if transmitted < received or abs(ntp_to_unix(received) - time.time()) > 2.0:
        errors.append("timing reply times")
    return errors


def check_ntp_reply(request, reply):
    if reply is None or len(reply) != 48:
        return ["no 48-byte ntp reply"]
    errors = []
    if reply[0] != 0x24 or reply[1] != 1 or reply[12:16] != b"QONT" or reply[24:32] != request[40:48]:
        errors.append("ntp reply fields %s" % reply[:16].hex())
    if abs(ntp_to_unix(struct.unpack(">Q", reply[40:48])[0]) - time.time()) > 2.0:
        errors.append("ntp reply transmit time")
    return errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", choices=["stream", "retransmit", "ask-at-once", "mend-gaps", "timing", "capture"],
                        required=True)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--key", default="")
    parser.add_argument("--packets", type=int, default=0)
    parser.add_argument("--sender-control-port", type=int, default=0)
    parser.add_argument("--sender-timing-port", type=int, default=0)
    parser.add_argument("--timing-requests", type=int, default=7)
    parser.add_argument("--evicted", type=int, nargs="*", default=[])
    parser.add_argument("--payloads-out", default="")
    parser.add_argument("--idle-seconds", type=float, default=1.0)
    parser.add_argument("--max-seconds", type=float, default=60.0)
    parser.add_argument("--hold", action="store_true", help="capture: read nothing until the release port hears")
    args = parser.parse_args()

    if args.scenario == "timing":
        write_ports(args.ports_file, {})
        print(json.dumps(run_timing(args)))
        return 0
    data, control = DataReceiver(bytes.fromhex(args.key), args.scenario != "capture"), ControlPort()
    ports = {"data_port": data.port(), "control_port": control.port()}
    args.release = None
    if args.hold:
        args.release = bind_udp()
        ports["release_port"] = args.release.getsockname()[1]
    write_ports(args.ports_file, ports)
    if args.scenario == "capture":
        result = {"packets": len(data.packets)}
        result.update(run_capture(data, control, args))
        result["packets"] = len(data.packets)
        result["auth_failures"] = data.auth_failures
        result["errors"] = data.errors + control.errors + data.starvation_errors()
        print(json.dumps(result))
        return 0
    if args.scenario in ("ask-at-once", "mend-gaps"):
        result = (run_ask_at_once if args.scenario == "ask-at-once" else run_mend_gaps)(data, control, args)
        result["packets"] = len(data.packets)
        result["errors"] = data.errors + control.errors + data.starvation_errors()
        print(json.dumps(result))
        return 0
    received = pump(data, control, lambda: len(data.packets) >= args.packets, 60.0)
    pump(data, control, lambda: len(control.syncs) >= 1 + (args.packets - 1) // 126, 2.0)
    result = {"packets": len(data.packets), "auth_failures": data.auth_failures, "all_received": received}
    control.check_syncs(data)
    result["pt84"] = len(control.syncs)
    if args.scenario == "retransmit":
        result.update(run_retransmit(data, control, args))
    result["errors"] = data.errors + control.errors + data.starvation_errors()
    print(json.dumps(result))
    return 0


def write_ports(path, ports):
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        json.dump(ports, out)
    os.rename(tmp, path)


if __name__ == "__main__":
    sys.exit(main())
