"""Shared start-up of the discovery test peers: die with the test process,
start only when told to on standard input, say when ready on standard output."""
import ctypes
import signal
import sys

PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for_go():
    """The test moves an interface into this process's namespace first."""
    line = sys.stdin.readline()
    if line.strip() != "go":
        sys.exit(2)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def wait_for_end():
    """Runs until standard input closes (or a signal ends the process)."""
    sys.stdin.read()
