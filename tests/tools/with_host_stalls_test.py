#!/usr/bin/env python3
"""tests/tools/with_host_stalls against real commands: it exits as its command
did, and however it ends, even killed in the middle of a stall, it leaves no
command frozen and no freezer group behind."""
import os
import pathlib
import signal
import subprocess
import tempfile
import time
import unittest

TOOL = pathlib.Path(__file__).resolve().parent / "with_host_stalls"
FREEZER = pathlib.Path("/sys/fs/cgroup/freezer")
# A stall that begins some 0.1 s in and lasts 25 s (the first of seed 1).
LONG_STALL = ["--every", "0.2", "--longest", "30", "--seed", "1"]


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def read(path):
    try:
        return path.read_text().strip()
    except OSError:
        return None


def clear_group(group):
    """Whatever a failed case left: thawed, ended and removed."""
    if not group.is_dir():
        return
    (group / "freezer.state").write_text("THAWED")
    for pid in (read(group / "cgroup.procs") or "").split():
        os.kill(int(pid), signal.SIGKILL)
    wait_until(lambda: not read(group / "cgroup.procs"))
    group.rmdir()


class WithHostStalls(unittest.TestCase):
    def start(self, options, command):
        """The tool on `command`, its signals at their defaults, and its group."""
        self.output = tempfile.TemporaryFile()
        self.addCleanup(self.output.close)
        tool = subprocess.Popen([str(TOOL), *options, "--", *command], stdout=self.output, stderr=self.output,
                                preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in
                                                    (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)])
        self.group = FREEZER / ("host_stalls_%d" % tool.pid)
        self.addCleanup(clear_group, self.group)
        return tool

    def text(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def frozen_command(self):
        """The command's pid, once the tool has frozen it."""
        self.assertTrue(wait_until(lambda: read(self.group / "freezer.state") == "FROZEN"), self.text())
        return int(read(self.group / "cgroup.procs").split()[0])

    def test_exits_as_its_command_did_and_removes_its_group(self):
        for command, code in ((["true"], 0), (["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -TERM $$"], 143),
                              (["sh", "-c", "sleep 0.5; exit 4"], 4)):
            with self.subTest(command=command):
                tool = self.start(["--every", "0.2", "--longest", "0.2"], command)
                self.assertEqual(tool.wait(timeout=30), code, self.text())
                self.assertFalse(self.group.exists(), self.text())

    def test_a_signal_in_a_stall_thaws_the_command_and_passes_the_signal_on(self):
        for sent in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sent.name):
                tool = self.start(LONG_STALL, ["sleep", "60"])
                self.frozen_command()
                tool.send_signal(sent)
                self.assertEqual(tool.wait(timeout=10), 128 + sent, self.text())
                self.assertFalse(self.group.exists(), self.text())

    def test_killed_in_a_stall_the_command_is_thawed_and_the_group_goes_when_it_ends(self):
        tool = self.start(LONG_STALL, ["sleep", "60"])
        command = self.frozen_command()
        tool.kill()
        tool.wait(timeout=10)
        self.assertTrue(wait_until(lambda: read(self.group / "freezer.state") == "THAWED", 5), self.text())
        os.kill(command, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not self.group.exists(), 5), self.text())


if __name__ == "__main__":
    unittest.main()
