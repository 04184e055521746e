"""The RTSP control listener: one thread per connection, plain requests until
pair-setup completes, one encrypted frame per request after it. Requests are
dispatched to handlers by method, so later features add their own."""

import plistlib
import select
import socket
import struct
import threading
import time

from .control_cipher import Channel
from .outage import Outage
from . import srp6a
from .pairing import PairSetup
from . import protocol_checks
from .rtsp_wire import Response, parse_plaintext_request, plist_response, split_request
from .session_ports import SessionPorts

DEFAULT_INFO = {
    "deviceID": "AA:BB:CC:DD:EE:01",
    "model": "EmulatedReceiver1,1",
    "features": 0x1C340405F8A00,
    "sourceVersion": "366.0",
    "name": "Emulated Receiver",
}
MAX_REQUEST_BYTES = 1 << 20
PIECE_GAP_S = 0.0005


class Settings:
    def __init__(self, pin="2963", faults=(), delivery="whole", swapped=False, info=None,
                 session_id=None, trailing=b"", session=None, m4_error=None, m2_error=None):
        self.verifier = srp6a.Verifier(pin)
        # pairing.ErrorScripts answering M3 or M1 with an error item, or None to pair normally
        self.m4_error = m4_error
        self.m2_error = m2_error
        self.faults = set(faults)
        self.delivery = delivery
        self.swapped = swapped
        self.info = dict(info if info is not None else DEFAULT_INFO)
        self.session_id = session_id
        self.trailing = trailing
        self.session = session or SessionKnobs()
        self.info_failed = False  # info_status_404_once has answered
        self.device_id = None  # the id SETUP1 must name when GET /info does not give it rightly
        self.plain_late = {}  # plain_kind: seconds, on every connection after the first


class SessionKnobs:
    """How the receiver answers the session requests: a status per request kind,
    a late answer (seconds), closing instead of answering, and reply shapes."""

    def __init__(self, status=None, late=None, close=(), reset=(), silent=(), drop_after_rtp=0, ask_evicted_s=0.0,
                 refuse_types=(), reply_shapes=(), mute_after=None, mute_all_after=None, ask_every=0,
                 tally_audio=False):
        self.status = dict(status or {})
        self.late = dict(late or {})
        self.close = set(close)
        self.reset = set(reset)
        self.silent = set(silent)
        self.mute_after = dict(mute_after or {})  # kind: answers given before going silent
        # kind: answers of that kind given before the receiver answers no request of any kind
        self.mute_all_after = dict(mute_all_after or {})
        self.drop_after_rtp = drop_after_rtp
        self.ask_evicted_s = ask_evicted_s
        self.ask_every = ask_every  # when not 0, every Nth audio datagram is asked for again
        self.tally_audio = tally_audio  # audio and control datagrams counted, not recorded one by one
        self.refuse_types = set(refuse_types)
        self.reply_shapes = set(reply_shapes)
        # When set, a buffered (type 103) stream is taken only with this audioType text.
        self.buffered_audio_type = None
        # When not 0, the control port every session binds (a test may filter traffic to it).
        self.control_port = 0
        # When set, the audio socket keeps the kernel's default receive queue instead of 4 MB.
        self.default_receive_queue = False


def plain_kind(request):
    """info, pair_setup or other, for a request before the control channel."""
    return {"/info": "info", "/pair-setup": "pair_setup"}.get(request.uri, "other")


def request_kind(request, body):
    """setup1, setup2, record, feedback, flush, volume, teardown or other."""
    if request.method == "SETUP":
        return "setup2" if isinstance(body, dict) and "streams" in body else "setup1"
    if request.method == "POST" and request.uri.endswith("/feedback"):
        return "feedback"
    return {"RECORD": "record", "FLUSH": "flush", "SET_PARAMETER": "volume", "TEARDOWN": "teardown"}.get(
        request.method, "other")


class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.settings = server.settings
        self.recorder = server.recorder
        self.sock = sock
        self.number = number
        self.pairing = PairSetup(self.settings.verifier, self.settings.faults, self.recorder, self.settings.m4_error,
                                 self.settings.m2_error)
        self.channel = None
        self.encrypted_responses = 0
        self.ports = None
        self.protocol = protocol_checks.ProtocolState()
        self.seen = {}  # kind: requests of that kind read on this connection
        # Seals and sends one frame at a time: a late answer goes out from its own thread.
        self.send_lock = threading.Lock()

    # -- delivery -------------------------------------------------------
    def send(self, data):
        mode = self.settings.delivery
        if mode == "whole" or len(data) < 2:
            self.sock.sendall(data)
        elif mode == "bytewise":
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
                time.sleep(PIECE_GAP_S)
        else:
            cuts = sorted({1, len(data) // 3, len(data) // 2, len(data) - 1})
            start = 0
            for cut in cuts + [len(data)]:
                if cut > start:
                    self.sock.sendall(data[start:cut])
                    time.sleep(PIECE_GAP_S)
                    start = cut

    def recv_exact(self, count):
        data = bytearray()
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                return None
            data += piece
        return bytes(data)

    # -- plain phase ----------------------------------------------------
    def read_plain(self, buffer):
        while True:
            request, buffer = split_request(buffer)
            if request is not None:
                return request, buffer
            if len(buffer) > MAX_REQUEST_BYTES:
                return None, buffer
            piece = self.sock.recv(65536)
            if not piece:
                return None, buffer
            buffer += piece

    def send_plain(self, request, response):
        data = response.to_bytes(request.header("CSeq"))
        if "close_mid_body" in self.settings.faults and request.uri == "/info":
            self.sock.sendall(data[:len(data) - max(1, len(response.body) // 2)])
            raise ConnectionAbortedError
        self.send(data)

    # -- encrypted phase ------------------------------------------------
    def read_frame(self):
        head = self.recv_exact(2)
        if head is None:
            return None
        length = head[0] | head[1] << 8
        sealed = self.recv_exact(length + 16)
        if sealed is None:
            return None
        counter = self.channel.open_counter
        plaintext = self.channel.open(head, sealed)
        if plaintext is None:
            self.recorder.event("decrypt_failed", conn=self.number, counter=counter, frame_len=length + 18)
            return None
        request = parse_plaintext_request(plaintext)
        request.frame_counter = counter
        request.frame_hex = (head + sealed).hex()
        return request

    def send_encrypted(self, request, response):
        with self.send_lock:
            self._send_encrypted_locked(request, response)

    def _send_encrypted_locked(self, request, response):
        first = self.encrypted_responses == 0
        self.encrypted_responses += 1
        faults = self.settings.faults if first else set()
        if "frame_body_short" in faults:
            response.content_length = str(len(response.body) + 10)
        frame = bytearray(self.channel.seal(response.to_bytes(request.header("CSeq"))))
        if "frame_bad_tag" in faults:
            frame[2] ^= 0x01
        if "frame_close_after_one_byte" in faults:
            self.sock.sendall(bytes(frame[:1]))
            raise ConnectionAbortedError
        self.send(bytes(frame))

    def serve(self):
        buffer = b""
        index = 0
        while True:
            if self.channel is None:
                request, buffer = self.read_plain(buffer)
            else:
                request = self.read_frame()
            if request is None:
                return
            index += 1
            record = request.record()
            record.update(conn=self.number, index=index, phase="plain" if self.channel is None else "encrypted")
            if self.channel is not None:
                record.update(frame_counter=request.frame_counter, frame_hex=request.frame_hex)
            self.recorder.event("request", **record)
            if self.channel is None and self.number > 1:
                # A plain request answered late on every connection after the first.
                time.sleep(self.settings.plain_late.get(plain_kind(request), 0.0))
            response = self.checked_dispatch(request)
            if self.channel is None:
                self.send_plain(request, response)
                self.maybe_install_channel()
            else:
                self.answer_encrypted(request, response)

    def checked_dispatch(self, request):
        """The handler's answer, or the error answer of the first protocol rule the request breaks."""
        refusal = protocol_checks.check_cseq(self.protocol, self.recorder, self.number, request)
        if refusal is None and self.channel is not None:
            kind = request_kind(request, plist_body(request))
            refusal = protocol_checks.check_session_request(self.protocol, self.recorder, self.number, request, kind,
                                                            self.settings.session_id)
            if refusal is None and kind == "setup1":
                refusal = protocol_checks.check_setup1_fields(self.recorder, self.number, plist_body(request) or {},
                                                              self.settings.device_id or
                                                              self.settings.info.get("deviceID"))
            response = refusal or self.server.dispatch(self, request)
            protocol_checks.note_answer(self.protocol, kind, response)
            return response
        return refusal or self.server.dispatch(self, request)

    def answer_late(self, request, response, seconds):
        """Answers from a thread of its own after `seconds`, while this connection goes on reading requests."""
        def later():
            time.sleep(seconds)
            try:
                self.send_encrypted(request, response)
                self.recorder.event("late_answer_sent", conn=self.number, cseq=request.header("CSeq"))
            except OSError:
                self.recorder.event("late_answer_lost", conn=self.number, cseq=request.header("CSeq"))

        threading.Thread(target=later, daemon=True).start()

    def answer_encrypted(self, request, response):
        kind = request_kind(request, plist_body(request))
        knobs = self.settings.session
        if kind in knobs.close:
            self.recorder.event("closed_instead_of_answer", conn=self.number, kind=kind)
            raise ConnectionAbortedError
        if kind in knobs.reset:
            # A zero linger time makes the close a reset (RST) instead of an orderly end.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.recorder.event("reset_instead_of_answer", conn=self.number, kind=kind)
            raise ConnectionAbortedError
        self.seen[kind] = self.seen.get(kind, 0) + 1
        muted = kind in knobs.mute_after and self.seen[kind] > knobs.mute_after[kind]
        # The request being read is counted already: for its own kind, COUNT answered means one more seen.
        muted = muted or any(self.seen.get(k, 0) >= n + (k == kind) for k, n in knobs.mute_all_after.items())
        if kind in knobs.silent or muted:
            self.recorder.event("silent_instead_of_answer", conn=self.number, kind=kind,
                                arrival_ns=time.monotonic_ns())
            return
        if kind in knobs.late:
            self.answer_late(request, response, knobs.late[kind])
            return
        self.send_encrypted(request, response)

    def drop(self):
        self.recorder.event("dropped_after_rtp", conn=self.number, at_ns=time.monotonic_ns())
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.outage.begin()

    def stay_silent(self):
        """Reads whatever comes until the sender closes, and answers nothing."""
        self.recorder.event("silent_connection", conn=self.number)
        while self.sock.recv(65536):
            pass

    def maybe_install_channel(self):
        if self.pairing.session_key is None:
            return
        self.channel = Channel(self.pairing.session_key, self.settings.swapped)
        self.recorder.event("control_keys", conn=self.number, swapped=self.settings.swapped,
                            sender_write_key_hex=self.channel.sender_write_key.hex(),
                            sender_read_key_hex=self.channel.sender_read_key.hex())


def info_response(connection, request):
    faults = connection.settings.faults
    if "info_status_404" in faults:
        return Response(status=404, reason="Not Found")
    if "info_status_404_once" in faults and not connection.settings.info_failed:
        connection.settings.info_failed = True
        return Response(status=404, reason="Not Found")
    response = plist_response(connection.settings.info)
    if "info_empty_body" in faults:
        response.body = b""
    for fault, text in (("content_length_text", "abc"), ("content_length_negative", "-5"),
                        ("content_length_huge", "99999999999999999999")):
        if fault in faults:
            response.content_length = text
    if "header_oversized" in faults:
        response.padding_header_bytes = 70000
    response.trailing = connection.settings.trailing
    return response


def plist_body(request):
    try:
        return plistlib.loads(request.body) if request.body else None
    except Exception:  # not a property list: the handler answers it
        return None


def session_status(connection, kind, response):
    code = connection.settings.session.status.get(kind)
    if code is not None:
        response.status, response.reason = code, "Status %d" % code
    if kind == "setup1" and connection.server.outage.not_ready():
        connection.recorder.event("not_ready_answer", conn=connection.number, kind=kind,
                                  arrival_ns=time.monotonic_ns())
        response.status, response.reason = 503, "Service Unavailable"
    return response


def setup1_response(connection, request, body):
    knobs = connection.settings.session
    # Once the receiver has gone away and come back, its sessions are no longer dropped.
    drop_after_rtp = 0 if connection.server.outage.begun() else knobs.drop_after_rtp
    connection.ports = SessionPorts(connection.sock.getsockname(), connection.recorder, drop_after_rtp, connection.drop,
                                    knobs.ask_evicted_s, knobs.control_port, ask_every=knobs.ask_every,
                                    tally=knobs.tally_audio, default_receive_queue=knobs.default_receive_queue)
    event_port = connection.ports.ports()[2]
    connection.recorder.event("setup1", conn=connection.number, body=_printable(body))
    reply = {"eventPort": str(event_port) if "event_port_string" in knobs.reply_shapes else event_port,
             "timingPort": 0}
    if "event_port_zero" in knobs.reply_shapes:
        reply["eventPort"] = 0
    return reply


def setup2_response(connection, request, body):
    knobs = connection.settings.session
    stream = body["streams"][0] if body.get("streams") else {}
    connection.recorder.event("setup2", conn=connection.number, stream_type=stream.get("type"),
                              shk_len=len(stream.get("shk", b"")), stream=_printable(stream))
    if stream.get("type") in knobs.refuse_types:
        return None
    if knobs.buffered_audio_type and stream.get("type") == 103 and stream.get("audioType") != knobs.buffered_audio_type:
        return None
    if connection.ports is None:
        return {"streams": []}
    connection.ports.key = stream.get("shk")
    data_port, control_port, _ = connection.ports.ports()
    entry = {"dataPort": data_port, "controlPort": control_port, "type": stream.get("type", 96), "streamID": 1,
             "streamConnectionID": stream.get("streamConnectionID", 0)}
    if "no_control_port" in knobs.reply_shapes:
        del entry["controlPort"]
    if "no_connection_id_echo" in knobs.reply_shapes:
        del entry["streamConnectionID"]
    if "ports_at_root" in knobs.reply_shapes:
        return entry
    return {"streams": [entry]}


def _printable(value):
    """The body with bytes as hex, for the log (the stream key only by length)."""
    if isinstance(value, dict):
        return {k: (len(v) if k == "shk" else _printable(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [_printable(v) for v in value]
    if isinstance(value, bytes):
        return value.hex()
    return value


def setup_response(connection, request):
    settings = connection.settings
    body = plist_body(request)
    if not isinstance(body, dict):
        connection.recorder.event("setup_bad_body")
        return Response(status=400, reason="Bad Request")
    kind = request_kind(request, body)
    reply = setup1_response(connection, request, body) if kind == "setup1" else setup2_response(connection, request, body)
    if reply is None:
        return Response(status=453, reason="Not Enough Bandwidth")
    response = session_status(connection, kind, plist_response(reply))
    if kind == "setup1" and "setup1_empty_body" in settings.session.reply_shapes:
        response.body = b""
    if settings.session_id:
        response.headers.append(("Session", settings.session_id + ";timeout=60"))
    return response


def session_request_response(connection, request):
    kind = request_kind(request, None)
    connection.recorder.event(kind, conn=connection.number, uri=request.uri, rtp_info=request.header("RTP-Info"),
                              body=request.body.decode("latin-1"), arrival_ns=time.monotonic_ns())
    return session_status(connection, kind, Response())


def _reusable_socket(family, address):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    return sock


class Server:
    def __init__(self, settings, recorder, host="127.0.0.1", outage=None, port=0):
        self.settings = settings
        self.recorder = recorder
        self.outage = outage or Outage(None, 0.0, recorder)
        # getaddrinfo reads a zone ("%3") into the socket address; bind alone would not.
        self.family, _, _, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                           flags=socket.AI_NUMERICHOST)[0]
        self.listener = _reusable_socket(self.family, address)
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.handlers = {
            ("GET", "/info"): info_response,
            ("POST", "/pair-setup"): lambda conn, request: conn.pairing.handle(request),
            ("SETUP", None): setup_response,
            ("POST", None): session_request_response,
            ("RECORD", None): session_request_response,
            ("FLUSH", None): session_request_response,
            ("SET_PARAMETER", None): session_request_response,
            ("TEARDOWN", None): session_request_response,
        }
        self._count = 0

    def dispatch(self, connection, request):
        handler = self.handlers.get((request.method, request.uri)) or self.handlers.get((request.method, None))
        if handler is None:
            return Response()
        return handler(connection, request)

    def serve_forever(self):
        threads = []
        while True:
            if self.outage.refusing():
                self._refuse_until_back()
                continue
            # A short wait, so that an outage that begins is noticed between connections.
            if not select.select([self.listener], [], [], 0.05)[0]:
                continue
            sock, _ = self.listener.accept()[:2]
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._count += 1
            self.recorder.event("connected", conn=self._count, arrival_ns=time.monotonic_ns())
            thread = threading.Thread(target=self._run, args=(sock, self._count, self.outage.silent()), daemon=True)
            thread.start()
            threads.append(thread)

    def _refuse_until_back(self):
        """Nothing listens on the port while the outage lasts: a connect is refused. A socket bound to the
        port without listening holds it meanwhile, and the listener takes it again afterwards."""
        address = self.listener.getsockname()
        self.listener.close()
        holder = _reusable_socket(self.family, address)
        while self.outage.refusing():
            time.sleep(0.01)
        self.listener = _reusable_socket(self.family, address)
        self.listener.listen(8)
        holder.close()
        self.outage.note_back()

    def _run(self, sock, number, silent):
        connection = Connection(self, sock, number)
        try:
            if silent:
                connection.stay_silent()
            else:
                connection.serve()
        except (ConnectionError, OSError):
            pass
        finally:
            self.recorder.event("closed", conn=number)
            sock.close()
