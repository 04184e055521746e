"""The receiver's session ports: the event port (a plain TCP listener that only
accepts), the data port (encrypted audio, opened with the stream key from
SETUP2) and the control port (time-sync packets). Every datagram is recorded,
an opened audio payload with its plaintext in hex.

Audio datagram: 12-byte RTP header || ChaCha20-Poly1305 ciphertext || 16-byte
tag || 8-byte nonce trailer; nonce = 4 zero bytes || trailer; AAD = header
bytes 4..11. Time-sync (payload type 84): 90 D4 seq(2) rtp_ts(4) ntp(8) rtp_ts(4).
Retransmission request (payload type 85), sent back to where the time-sync
packets come from: 80 D5 seq(2) 0(4) first(2) count(2); the sender's answer
(payload type 86) comes back to the control port.
"""

import socket
import struct
import threading
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from rtsp_peer.udp_stamps import enable_arrival_stamps, enable_drop_counts, enlarge_receive_queue, \
    monotonic_arrival_ns, recv_stamped_counting_drops


def _bound(kind, local, port=0):
    """A socket of the kind on the control connection's own address (its zone kept), on port (0: any)."""
    family = socket.AF_INET6 if len(local) == 4 else socket.AF_INET
    sock = socket.socket(family, kind)
    sock.bind((local[0], port) + tuple(local[2:]))
    return sock


def _daemon(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


class SessionPorts:
    def __init__(self, local, recorder, drop_after_rtp=0, on_drop=None, ask_evicted_s=0.0, control_port=0,
                 ask_every=0, tally=False, default_receive_queue=False):
        self.recorder = recorder
        self.ask_every = ask_every
        self.sender_control = None  # where the time-sync packets come from
        self.asked = 0
        self.tally = {"rtp": 0, "pt85_sent": 0, "pt86": 0, "control": 0} if tally else None
        self.tallied_at = time.monotonic()
        self.key = None
        self.rtp_count = 0
        self.newest_seq = 0
        self.ask_evicted_s = ask_evicted_s
        self.asking = False
        self.drop_after_rtp = drop_after_rtp
        self.on_drop = on_drop
        self.event_listener = _bound(socket.SOCK_STREAM, local)
        self.event_listener.listen(4)
        self.data = _bound(socket.SOCK_DGRAM, local)
        self.control = _bound(socket.SOCK_DGRAM, local, control_port)
        if not default_receive_queue:
            enlarge_receive_queue(self.data)
        enable_arrival_stamps(self.data)
        enable_drop_counts(self.data)
        enable_arrival_stamps(self.control)
        self.event_connections = []
        _daemon(self._accept_events)
        _daemon(self._read, self.data, self._on_data)
        _daemon(self._read, self.control, self._on_control)

    def ports(self):
        return (self.data.getsockname()[1], self.control.getsockname()[1], self.event_listener.getsockname()[1])

    def _accept_events(self):
        while True:
            conn, _ = self.event_listener.accept()
            self.event_connections.append(conn)
            self.recorder.event("event_channel_connected")

    def _read(self, sock, handle):
        while True:
            datagram, peer, stamp, drops = recv_stamped_counting_drops(sock, 4096)
            handle(datagram, monotonic_arrival_ns(stamp), peer, drops)

    def _count(self, kind):
        """Counts a datagram of the kind; once a second, records the counts so far."""
        self.tally[kind] += 1
        now = time.monotonic()
        if now - self.tallied_at >= 1.0:
            self.tallied_at = now
            self.recorder.event("audio_tally", **self.tally)

    def _on_control(self, datagram, arrival_ns, peer, _drops):
        if len(datagram) >= 2 and datagram[1] == 0xD4:
            self.sender_control = peer
        if self.tally is not None:
            return self._count("pt86" if len(datagram) >= 2 and datagram[1] == 0xD6 else "control")
        fields = {"len": len(datagram), "arrival_ns": arrival_ns, "head_hex": datagram[:2].hex()}
        if len(datagram) == 20 and datagram[0] == 0x90 and datagram[1] == 0xD4:
            seq, rtp_ts, ntp, rtp_ts_again = struct.unpack(">HIQI", datagram[2:20])
            fields.update(pt=84, sync_seq=seq, rtp_ts=rtp_ts, ntp=ntp, layout_ok=rtp_ts == rtp_ts_again)
            if self.ask_evicted_s > 0 and not self.asking:
                self.asking = True
                _daemon(self._ask_evicted, peer)
        self.recorder.event("control_datagram", **fields)

    def _ask_evicted(self, sender):
        """Every 200 ms, asks for 8 packets half the sequence space behind the newest one seen: packets
        sent long ago or never, which no sender still holds."""
        end = time.monotonic() + self.ask_evicted_s
        request_seq = 1
        while time.monotonic() < end:
            first = (self.newest_seq + 32768) & 0xFFFF
            self.control.sendto(struct.pack(">BBHIHH", 0x80, 0xD5, request_seq, 0, first, 8), sender)
            self.recorder.event("pt85_sent", first=first, count=8, request_seq=request_seq)
            request_seq = (request_seq + 1) & 0xFFFF
            time.sleep(0.2)
        self.recorder.event("pt85_asking_ended")

    def _ask_again(self, seq):
        """Asks the sender for the datagram once more, as a receiver that lost it would."""
        if self.sender_control is None:
            return
        self.asked = (self.asked + 1) & 0xFFFF
        self.control.sendto(struct.pack(">BBHIHH", 0x80, 0xD5, self.asked, 0, seq, 1), self.sender_control)
        if self.tally is not None:
            self._count("pt85_sent")
        else:
            self.recorder.event("pt85_sent", first=seq, count=1, request_seq=self.asked)

    def _on_data(self, datagram, arrival_ns, peer, drops):
        if self.tally is not None:
            self.rtp_count += 1
            self._count("rtp")
            if self.ask_every and self.rtp_count % self.ask_every == 0 and len(datagram) >= 4:
                self._ask_again(struct.unpack(">H", datagram[2:4])[0])
            return self._after_datagram()
        # socket_drops: the datagrams the audio socket's queue dropped before this one.
        fields = {"len": len(datagram), "arrival_ns": arrival_ns, "socket_drops": drops}
        if len(datagram) >= 36:
            header, body = datagram[:12], datagram[12:]
            seq, rtp_ts, ssrc = struct.unpack(">HII", header[2:12])
            self.newest_seq = seq
            fields.update(seq=seq, rtp_ts=rtp_ts, ssrc=ssrc, marker=bool(header[1] & 0x80), pt=header[1] & 0x7F,
                          version_ok=header[0] == 0x80)
            plaintext = self._open(header, body)
            fields["decrypted"] = plaintext is not None
            if plaintext is not None:
                fields["payload_hex"] = plaintext.hex()
        self.rtp_count += 1
        self.recorder.event("rtp", **fields)
        if self.ask_every and self.rtp_count % self.ask_every == 0 and "seq" in fields:
            self._ask_again(fields["seq"])
        self._after_datagram()

    def _after_datagram(self):
        if self.drop_after_rtp and self.rtp_count == self.drop_after_rtp and self.on_drop:
            self.on_drop()

    def _open(self, header, body):
        """The audio payload, or None when there is no key or the tag does not match."""
        if self.key is None:
            return None
        try:
            return ChaCha20Poly1305(self.key).decrypt(b"\0" * 4 + body[-8:], body[:-8], header[4:12])
        except InvalidTag:
            return None
