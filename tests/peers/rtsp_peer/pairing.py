"""The receiver side of transient pair-setup: M1 -> M2, M3 -> M4."""

import threading
import time

from . import srp6a, tlv8
from .rtsp_wire import Response

TRANSIENT_FLAG = b"\x10\x00\x00\x00"


def octet_response(items, status=200, reason="OK"):
    return Response(status=status, reason=reason, body=tlv8.encode(items), content_type="application/octet-stream")


class ErrorScript:
    """Answers a pairing step (M1 or M3) with a TLV8 error item instead of its
    answer: after the first `skip` pairings of the receiver, which pair, `value`
    for the next `times` pairings (every one when `times` is 0). Shared by all
    connections."""

    def __init__(self, value, times=0, skip=0):
        self.value = value
        self.left = times if times > 0 else None
        self.skip = skip
        self._lock = threading.Lock()

    def take(self):
        """The error value to answer this M3 with, or None to pair."""
        with self._lock:
            if self.skip > 0:
                self.skip -= 1
                return None
            if self.left is None:
                return self.value
            if self.left == 0:
                return None
            self.left -= 1
            return self.value


class PairSetup:
    """One connection's pairing state; `session_key` is set once M3 verified."""

    def __init__(self, verifier, faults, recorder, m4_error=None, m2_error=None):
        self.verifier = verifier
        self.faults = faults
        self.recorder = recorder
        self.m4_error = m4_error
        self.m2_error = m2_error
        self.srp = None
        self.session_key = None

    def handle(self, request):
        try:
            items = tlv8.decode(request.body)
        except ValueError as error:
            self.recorder.event("pair_setup_bad_body", error=str(error))
            return octet_response([(tlv8.STATE, b"\x02"), (tlv8.ERROR, b"\x01")])
        state = items.get(tlv8.STATE, b"\x00")[:1]
        if state == b"\x01":
            return self._m2(items)
        if state == b"\x03":
            return self._m4(items)
        self.recorder.event("pair_setup_bad_state", state=state.hex())
        return octet_response([(tlv8.STATE, b"\x02"), (tlv8.ERROR, b"\x01")])

    def _m2(self, items):
        self.recorder.event("pair_setup_m1", method=items.get(tlv8.METHOD, b"").hex(),
                            flags=items.get(tlv8.FLAGS, b"").hex(),
                            transient=items.get(tlv8.FLAGS) == TRANSIENT_FLAG)
        if "m2_status_470" in self.faults:
            return Response(status=470, reason="Connection Authorization Required", body=b"\x06\x01\x02")
        error = self.m2_error.take() if self.m2_error else None
        if error is not None:
            self.recorder.event("pair_setup_m2_error", error=error)
            return octet_response([(tlv8.STATE, b"\x02"), (tlv8.ERROR, bytes([error]))])
        started = time.process_time()
        self.srp = srp6a.Session(self.verifier)
        public_key = self.srp.public_key()
        srp_ms = (time.process_time() - started) * 1000.0
        state = b"\x03" if "m2_wrong_state" in self.faults else b"\x02"
        self.recorder.event("pair_setup_m2", salt_hex=self.srp.salt.hex(), server_public_key_hex=public_key.hex(),
                            srp_ms=srp_ms)
        return octet_response([(tlv8.STATE, state), (tlv8.SALT, self.srp.salt),
                               (tlv8.PUBLIC_KEY, self.srp.public_key())])

    def _m4(self, items):
        a_bytes = items.get(tlv8.PUBLIC_KEY, b"")
        client_proof = items.get(tlv8.PROOF, b"")
        error = self.m4_error.take() if self.m4_error else None
        if error is not None:
            self.recorder.event("pair_setup_m4_error", error=error)
            return octet_response([(tlv8.STATE, b"\x04"), (tlv8.ERROR, bytes([error]))])
        started = time.process_time()
        server_proof = self.srp.verify_client(a_bytes, client_proof) if self.srp else None
        self.recorder.event("pair_setup_m3", srp_ms=(time.process_time() - started) * 1000.0, client_public_key_len=len(a_bytes), client_proof_ok=server_proof is not None,
                            session_key_hex=(self.srp.session_key or b"").hex() if self.srp else "")
        if server_proof is None:
            return octet_response([(tlv8.STATE, b"\x04"), (tlv8.ERROR, b"\x02")])
        self.session_key = self.srp.session_key
        if "m4_no_proof" in self.faults:
            return octet_response([(tlv8.STATE, b"\x04")])
        if "m4_bad_proof" in self.faults:
            server_proof = server_proof[:-1] + bytes([server_proof[-1] ^ 0x01])
        return octet_response([(tlv8.STATE, b"\x04"), (tlv8.PROOF, server_proof)])
