#!/usr/bin/env python3
"""The window bench's X server (bench/window_cpu.py through
tests/tools/own_x_display.cpp) takes its display number as the tests' own
server does: never a number whose lock or socket file exists on this host,
leaving those files as they were, and it frees its own number when it ends;
also from a network namespace of its own, where every abstract socket name is
free (Xvfb left to choose took :0 there beside a live lock of :0). The built
holder is named by DUV_OWN_X_DISPLAY (CMake sets it)."""
import os
import pathlib
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
import window_cpu  # noqa: E402

HOLDER = os.environ.get("DUV_OWN_X_DISPLAY", "")
# Set when this suite runs itself in a namespace of its own.
IN_NAMESPACE = "DUV_OWN_X_DISPLAY_IN_NAMESPACE"


def lock_file(number):
    return pathlib.Path("/tmp/.X%d-lock" % number)


def socket_file(number):
    return pathlib.Path("/tmp/.X11-unix/X%d" % number)


def file_state(path):
    """What a display number's file is, to be found unchanged later; None when absent."""
    try:
        st = path.lstat()
    except FileNotFoundError:
        return None
    text = path.read_bytes() if stat.S_ISREG(st.st_mode) else b""
    return st.st_ino, st.st_ctime_ns, text


def place_lock(path):
    """A lock file as a running server writes it (this process's id); False when the file exists."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
    except FileExistsError:
        return False
    os.write(fd, b"%10d\n" % os.getpid())
    os.close(fd)
    return True


def place_socket(path):
    """A socket file as a server's listener leaves it (bound, not listening)."""
    if not path.parent.exists():
        path.parent.mkdir(exist_ok=True)
        path.parent.chmod(0o1777)
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


def place_case_files(lock, sock):
    """The lowest number with neither file, held meanwhile by a lock taken as a
    server takes it (so that a server another test starts never takes it),
    with the case's files on it; the lock stays only where the case has one."""
    for number in range(1000):
        if file_state(lock_file(number)) or file_state(socket_file(number)) or not place_lock(lock_file(number)):
            continue
        if sock:
            place_socket(socket_file(number))
        if not lock:
            lock_file(number).unlink()
        return number
    raise AssertionError("no free display number below 1000")


class OwnXDisplay(unittest.TestCase):
    def test_a_number_with_files_is_left_alone_and_its_own_is_freed(self):
        self.expect_numbers_with_files_left_alone()

    def test_the_same_from_a_fresh_network_namespace(self):
        if os.environ.get(IN_NAMESPACE):
            self.expect_numbers_with_files_left_alone()
            return
        run = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", "--", sys.executable,
                              __file__, "OwnXDisplay.test_the_same_from_a_fresh_network_namespace"],
                             env=dict(os.environ, **{IN_NAMESPACE: "1"}), capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Ran 1 test", run.stderr)
        sys.stderr.write(run.stderr)

    def expect_numbers_with_files_left_alone(self):
        self.assertTrue(HOLDER, "DUV_OWN_X_DISPLAY names no holder program")
        for name, lock, sock in (("lock file only", True, False), ("socket file only", False, True),
                                 ("lock and socket files", True, True)):
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                number = place_case_files(lock, sock)
                try:
                    before = (file_state(lock_file(number)), file_state(socket_file(number)))
                    holder, display, server_pid = window_cpu.start_display(HOLDER, os.path.join(home, "xvfb.log"))
                    taken = int(display[1:])
                    # The process whose CPU the bench reports as the server's.
                    self.assertEqual(pathlib.Path("/proc/%d/comm" % server_pid).read_text(), "Xvfb\n")
                    window_cpu.stop_display(holder)
                    print("%s on :%d | the bench took %s" % (name, number, display), file=sys.stderr)
                    self.assertNotEqual(taken, number)
                    self.assertEqual((file_state(lock_file(number)), file_state(socket_file(number))), before)
                    self.assertIsNone(file_state(lock_file(taken)), "its own lock file was left")
                    self.assertIsNone(file_state(socket_file(taken)), "its own socket file was left")
                finally:
                    if lock:
                        lock_file(number).unlink(missing_ok=True)
                    if sock:
                        socket_file(number).unlink(missing_ok=True)


if __name__ == "__main__":
    unittest.main()
