"""The receiver's side of the session protocol, kept strict: each request must
number itself above the last one on its connection, name the session the
receiver gave it, come in the order a session allows and carry the body type
its method takes; SETUP1 must name this receiver, a session UUID and a timing
port. A request that breaks a rule is answered with the RTSP error a receiver
would give and recorded as a "protocol_violation" event, so a test can both see
the sender fail and prove that a passing run broke no rule."""

import re

from .rtsp_wire import Response

PLIST = "application/x-apple-binary-plist"
# The body type each session request kind must carry (None: no body type).
CONTENT_TYPES = {
    "setup1": PLIST,
    "setup2": PLIST,
    "feedback": PLIST,
    "volume": "text/parameters",
    "record": None,
    "flush": None,
    "teardown": None,
}
# What must have been answered with success on this connection before each kind.
PREREQUISITES = {
    "setup1": None,
    "setup2": "setup1",
    "record": "setup2",
    "feedback": "setup1",
    "volume": "setup1",
    "flush": "record",
    "teardown": None,
}
DEVICE_ID = re.compile(r"^[0-9A-F]{2}(:[0-9A-F]{2}){5}$")
SESSION_UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")


class ProtocolState:
    """What one connection has done so far."""

    def __init__(self):
        self.last_cseq = 0
        self.done = set()        # kinds answered with success
        self.torn_down = False


def violation(recorder, conn, rule, detail, status, reason):
    recorder.event("protocol_violation", conn=conn, rule=rule, detail=detail)
    return Response(status=status, reason=reason)


def check_cseq(state, recorder, conn, request):
    """The CSeq must be a number above every earlier one on this connection."""
    text = request.header("CSeq")
    if text is None or not text.isdigit():
        return violation(recorder, conn, "cseq", "missing or not a number: %r" % text, 400, "Bad Request")
    cseq = int(text)
    if cseq <= state.last_cseq:
        return violation(recorder, conn, "cseq", "%d after %d" % (cseq, state.last_cseq), 400, "Bad Request")
    state.last_cseq = cseq
    return None


def check_session_request(state, recorder, conn, request, kind, session_id):
    """Order, Session and body type of one encrypted session request."""
    if kind not in CONTENT_TYPES:
        return None
    if state.torn_down:
        return violation(recorder, conn, "order", "%s after TEARDOWN" % kind, 455, "Method Not Valid in This State")
    needed = PREREQUISITES[kind]
    if needed is not None and needed not in state.done:
        return violation(recorder, conn, "order", "%s before %s" % (kind, needed), 455,
                         "Method Not Valid in This State")
    if session_id and kind != "setup1" and request.header("Session") != session_id:
        detail = "%s named %r, not %r" % (kind, request.header("Session"), session_id)
        return violation(recorder, conn, "session", detail, 454, "Session Not Found")
    wanted = CONTENT_TYPES[kind]
    got = request.header("Content-Type")
    if (wanted is None and request.body) or (wanted is not None and got != wanted):
        return violation(recorder, conn, "content_type", "%s carried %r" % (kind, got), 415, "Unsupported Media Type")
    return None


def check_setup1_fields(recorder, conn, body, receiver_device_id):
    """SETUP1 names this receiver's deviceID, a version-4 session UUID and a timing port."""
    device_id = body.get("deviceID")
    if not isinstance(device_id, str) or not DEVICE_ID.match(device_id) or \
            (receiver_device_id and device_id != receiver_device_id):
        return violation(recorder, conn, "setup1_fields", "deviceID %r" % (device_id,), 400, "Bad Request")
    uuid = body.get("sessionUUID")
    if not isinstance(uuid, str) or not SESSION_UUID.match(uuid):
        return violation(recorder, conn, "setup1_fields", "sessionUUID %r" % (uuid,), 400, "Bad Request")
    port = body.get("timingPort")
    if not isinstance(port, int) or isinstance(port, bool) or not 0 < port <= 65535:
        return violation(recorder, conn, "setup1_fields", "timingPort %r" % (port,), 400, "Bad Request")
    return None


def note_answer(state, kind, response):
    """Advances the connection's state by an answer about to be sent."""
    if kind == "teardown":
        state.torn_down = True
    elif kind in CONTENT_TYPES and 200 <= response.status <= 299:
        state.done.add(kind)
