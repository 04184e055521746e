"""Every event of the emulator as one JSON line, flushed at once, so a test can
wait for a line to appear."""

import json
import threading


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def event(self, name, **fields):
        if self._file is None:
            return
        fields["event"] = name
        line = json.dumps(fields, sort_keys=True)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()
