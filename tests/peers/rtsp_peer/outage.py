"""A receiver that goes away after its first dropped session (--drop-after-rtp)
and comes back a while later, as after a Wi-Fi roam or a restart: "refuse"
turns connections away (nothing listens on the port, which stays held so that
no other program takes it meanwhile); "silent" accepts them and never answers
anything on a connection accepted while it is away. Sessions after the first
are not dropped, so the one that follows the return plays on. A receiver that
is back may not be ready yet: for a while after its return it answers SETUP
with 503."""

import threading
import time

KINDS = ("refuse", "silent")


class Outage:
    def __init__(self, kind, seconds, recorder, not_ready_seconds=0.0):
        self.kind = kind  # None: the receiver never goes away
        self.seconds = seconds  # float("inf"): it never comes back
        self.not_ready_seconds = not_ready_seconds  # after the return; float("inf"): never ready again
        self.recorder = recorder
        self.lock = threading.Lock()
        self.until = None  # monotonic end, once it has begun

    def begin(self):
        """Called at a drop: the first one starts the outage."""
        with self.lock:
            if self.kind is None or self.until is not None:
                return
            self.until = time.monotonic() + self.seconds
        self.recorder.event("outage_begin", kind=self.kind, seconds=self.seconds, at_ns=time.monotonic_ns())
        if self.kind == "silent" and self.seconds != float("inf"):
            threading.Thread(target=self._note_silent_end, daemon=True).start()

    def begun(self):
        with self.lock:
            return self.until is not None

    def _away(self, kind):
        with self.lock:
            return self.kind == kind and self.until is not None and time.monotonic() < self.until

    def refusing(self):
        return self._away("refuse")

    def silent(self):
        return self._away("silent")

    def not_ready(self):
        """True while the receiver is back but not ready yet."""
        with self.lock:
            if self.until is None:
                return False
            now = time.monotonic()
            return self.until <= now < self.until + self.not_ready_seconds

    def note_back(self):
        self.recorder.event("outage_end", kind=self.kind, at_ns=time.monotonic_ns())

    def _note_silent_end(self):
        while self.silent():
            time.sleep(0.01)
        self.note_back()


def parse(text, recorder, not_ready_seconds=0.0):
    """KIND=SECONDS from the command line, or no outage for an empty text."""
    if not text:
        return Outage(None, 0.0, recorder)
    kind, _, seconds = text.partition("=")
    if kind not in KINDS:
        raise SystemExit("unknown outage kind %s" % kind)
    return Outage(kind, float(seconds), recorder, not_ready_seconds)
