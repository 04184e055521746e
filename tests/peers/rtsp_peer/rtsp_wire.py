"""RTSP/1.0 requests as the emulator receives them and responses as it writes
them. Header order is kept exactly as received, for the tests to check."""

import plistlib


class Request:
    def __init__(self, raw, head, body):
        self.raw = raw
        lines = head.split("\r\n")
        self.request_line = lines[0]
        parts = self.request_line.split(" ")
        self.method = parts[0] if parts else ""
        self.uri = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""
        self.headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            self.headers.append([name, value.strip()])
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def record(self):
        return {
            "request_line": self.request_line,
            "method": self.method,
            "uri": self.uri,
            "headers": self.headers,
            "body_hex": self.body.hex(),
            "raw_hex": self.raw.hex(),
        }


def split_request(buffer):
    """(Request, rest) when buffer holds a whole request, else (None, buffer)."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    head = buffer[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    total = end + 4 + length
    if len(buffer) < total:
        return None, buffer
    return Request(bytes(buffer[:total]), head, bytes(buffer[end + 4:total])), buffer[total:]


def parse_plaintext_request(plaintext):
    request, rest = split_request(plaintext)
    if request is None or rest:
        raise ValueError("frame does not hold exactly one request")
    return request


class Response:
    def __init__(self, status=200, reason="OK", body=b"", content_type=None, headers=None):
        self.status = status
        self.reason = reason
        self.body = body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.content_length = None  # a text here replaces the true length
        self.padding_header_bytes = 0
        self.trailing = b""

    def to_bytes(self, cseq):
        lines = ["RTSP/1.0 %d %s" % (self.status, self.reason)]
        if cseq is not None:
            lines.append("CSeq: %s" % cseq)
        lines += ["%s: %s" % (k, v) for k, v in self.headers]
        if self.content_type:
            lines.append("Content-Type: %s" % self.content_type)
        length = self.content_length if self.content_length is not None else str(len(self.body))
        lines.append("Content-Length: %s" % length)
        lines.append("Server: receiver-emulator/1.0")
        if self.padding_header_bytes:
            lines.append("X-Padding: " + "p" * self.padding_header_bytes)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body + self.trailing


def plist_response(value):
    return Response(body=plistlib.dumps(value, fmt=plistlib.FMT_BINARY),
                    content_type="application/x-apple-binary-plist")
