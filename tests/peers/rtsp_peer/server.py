"""The RTSP control listener: one thread per connection, plain requests until
pair-setup completes, one encrypted frame per request after it. Requests are
dispatched to handlers by method, so later features add their own."""

import plistlib
import socket
import threading
import time

from .control_cipher import Channel
from . import srp6a
from .pairing import PairSetup
from .rtsp_wire import Response, parse_plaintext_request, plist_response, split_request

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
    def __init__(self, pin="2963", faults=(), delivery="whole", swapped=False, info=None, setup_ports=(6000, 6001, 6002),
                 session_id=None, trailing=b""):
        self.verifier = srp6a.Verifier(pin)
        self.faults = set(faults)
        self.delivery = delivery
        self.swapped = swapped
        self.info = dict(info if info is not None else DEFAULT_INFO)
        self.data_port, self.control_port, self.event_port = setup_ports
        self.session_id = session_id
        self.trailing = trailing


class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.settings = server.settings
        self.recorder = server.recorder
        self.sock = sock
        self.number = number
        self.pairing = PairSetup(self.settings.verifier, self.settings.faults, self.recorder)
        self.channel = None
        self.encrypted_responses = 0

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
            response = self.server.dispatch(self, request)
            if self.channel is None:
                self.send_plain(request, response)
                self.maybe_install_channel()
            else:
                self.send_encrypted(request, response)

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


def setup_response(connection, request):
    settings = connection.settings
    try:
        body = plistlib.loads(request.body)
    except Exception as error:  # a body the emulator cannot read is answered, and recorded
        connection.recorder.event("setup_bad_body", error=str(error))
        return Response(status=400, reason="Bad Request")
    if isinstance(body, dict) and "streams" in body:
        reply = {"streams": [{"dataPort": settings.data_port, "controlPort": settings.control_port,
                              "type": 96, "streamID": 1}]}
    else:
        reply = {"eventPort": settings.event_port, "timingPort": 0}
    response = plist_response(reply)
    if settings.session_id:
        response.headers.append(("Session", settings.session_id + ";timeout=60"))
    return response


class Server:
    def __init__(self, settings, recorder, host="127.0.0.1"):
        self.settings = settings
        self.recorder = recorder
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.handlers = {
            ("GET", "/info"): info_response,
            ("POST", "/pair-setup"): lambda conn, request: conn.pairing.handle(request),
            ("SETUP", None): setup_response,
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
            sock, _ = self.listener.accept()[:2]
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._count += 1
            self.recorder.event("connected", conn=self._count)
            thread = threading.Thread(target=self._run, args=(sock, self._count), daemon=True)
            thread.start()
            threads.append(thread)

    def _run(self, sock, number):
        connection = Connection(self, sock, number)
        try:
            connection.serve()
        except (ConnectionError, OSError):
            pass
        finally:
            self.recorder.event("closed", conn=number)
            sock.close()
