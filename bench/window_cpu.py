#!/usr/bin/python3
"""The window's own CPU: runs the built program on an X server of its own (Xvfb)
with the receiver emulator on loopback, and reads the GTK main thread's
utime + stime from /proc/PID/task/TID/stat, first with the window idle, then
during a test-tone session started the way a person starts it (the address
typed, the tone toggle clicked). Prints the percent of one core for each.

Usage: window_cpu.py PROGRAM SOURCE_DIR [--idle S] [--session S] [--verbose-console]
Compare builds by interleaving their runs (A B A B ...) and taking medians.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Where the address field and the tone toggle sit at the window's opening size
# (the same points the window's end-to-end test clicks).
ADDRESS_FIELD = ("79", "210")
TONE_TOGGLE = ("916", "357")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def core_percent(pid, seconds):
    """The GTK thread (the process's first thread) over `seconds`."""
    start, ticks = time.monotonic(), thread_ticks(pid, pid)
    time.sleep(seconds)
    return 100.0 * (thread_ticks(pid, pid) - ticks) / CLOCK_TICKS / (time.monotonic() - start)


def wait_for(condition, deadline, what):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("no " + what + " within %d s" % deadline)
        time.sleep(0.1)


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout


def start_display():
    """Xvfb on the first free display, which it names through a pipe."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                              pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 1)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("source_dir")
    parser.add_argument("--idle", type=float, default=20.0, help="seconds measured with the window idle")
    parser.add_argument("--session", type=float, default=30.0, help="seconds measured during the tone session")
    parser.add_argument("--verbose-console", action="store_true", help="every log line goes to the console view")
    args = parser.parse_args(argv)

    home = tempfile.mkdtemp(prefix="window_cpu_")
    children = []
    try:
        server, display = start_display()
        children.append(server)
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", HOME=home, XDG_DATA_HOME=home,
                   XDG_CONFIG_HOME=home, PULSE_SERVER="unix:/nonexistent/window-cpu-no-daemon/native")
        if args.verbose_console:
            env["ZEVADEZ_GUI_VERBOSE_LOG"] = "1"
        os.environ["DISPLAY"] = display
        port_file, events = os.path.join(home, "port"), os.path.join(home, "emulator.jsonl")
        children.append(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(args.source_dir, "tests/peers/receiver_emulator.py"), "--port-file",
             port_file, "--log", events], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with open(os.path.join(home, "program.txt"), "w") as output:
            program = subprocess.Popen([os.path.abspath(args.program)], env=env, cwd=home, stdout=output,
                                       stderr=subprocess.STDOUT)
        children.append(program)
        wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 20, "emulator port")
        port = open(port_file).read().strip()
        window = []
        wait_for(lambda: window.append(xdo("search", "--name", "^duVUrav").split("\n")[0]) or window[-1], 60,
                 "main window")
        time.sleep(5)  # the start-up's own work settles
        idle = core_percent(program.pid, args.idle)
        xdo("mousemove", "--window", window[-1], *ADDRESS_FIELD, "click", "1")
        xdo("type", "--delay", "15", "127.0.0.1:" + port)
        xdo("mousemove", "--window", window[-1], *TONE_TOGGLE, "click", "1")
        wait_for(lambda: os.path.exists(events) and '"event": "record"' in open(events).read(), 60, "session")
        time.sleep(5)  # past the session's start
        session = core_percent(program.pid, args.session)
        print("gtk_thread_idle_percent=%.2f gtk_thread_session_percent=%.2f" % (idle, session), flush=True)
    finally:
        for child in reversed(children):
            child.kill()
            child.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
