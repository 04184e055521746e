#!/usr/bin/python3
"""What a session costs through the window: runs the built program on an X server
of its own (Xvfb, started as the tests start theirs) against the receiver
emulator on loopback, starts a session the way a person does (the address
typed; the tone toggle clicked, or a FLAC file chosen in the file chooser and
Play clicked, or "WASAPI Loopback" chosen and Play clicked while pacat plays
into a private PulseAudio daemon's null sink), and reads
/proc/PID/task/TID/{stat,status} over the steady stretch from 10 s after the
click to the end: CPU as a share of one core (utime + stime) and wake-ups per
second (voluntary + involuntary context switches), for the whole process and
for each thread. Threads are unnamed: "gtk" is the main thread, "pre" the sum
of the threads that ran before Play (GTK's own), "sN" the threads started
after the click, in start order. Also the window's idle cost before Play, the
X server's CPU (not part of the process), and the time from the click
(xdotool's release sent) to the receiver's first RTP packet, split at the
connection, RECORD and the first time-sync packet.

Usage: window_cpu.py SOURCE_DIR PROGRAM [PROGRAM ...] [--sources tone,flac,capture]
                     [--rounds N] [--seconds S] [--idle S] [--file-audio steady|moving]
                     [--verbose-console] [--x-display-holder PATH]
One line per run, then the medians per program and source. Runs are
interleaved: each round runs every source for every program in turn, so two
builds given as two PROGRAMs are compared like for like on a loaded host.
The FLAC file holds by default the tone's own audio (1 kHz, -6 dBFS, both
channels); "moving" makes its level swing, as music does, so that the level
meter redraws. Needs Xvfb, xdotool, libXtst, ffmpeg, pulseaudio, pacat and
the tests' build (its duv_own_x_display starts the X server).
No window manager runs, so GDK asks the X server for a window manager hint at
every frame it paints: a frame costs somewhat more here than on a desktop.
"""
import argparse
import ctypes
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Where the controls sit at the window's opening size (the points the window's
# end-to-end test clicks; the source combo beside them).
ADDRESS_FIELD = ("79", "210")
BROWSE_BUTTON = ("469", "357")
PLAY_BUTTON = ("698", "357")
TONE_TOGGLE = ("916", "357")
SOURCE_COMBO = ("133", "475")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
STEADY_FROM_S = 10.0


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout


def click_now():
    """Presses and releases the first button where the pointer is, through the XTest extension, and returns the
    monotonic time at which the server had both: a click stamped without xdotool's own start-up in it."""
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the display")
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    x11.XSync(display, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XSync(display, 0)
    clicked_ns = time.monotonic_ns()
    x11.XCloseDisplay(display)
    return clicked_ns


def wait_for(condition, deadline, what):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise RuntimeError("no " + what + " within %d s" % deadline)
        time.sleep(0.05)


def task_figures(pid):
    """{tid: (cpu_seconds, context_switches)} for every live thread of pid."""
    figures = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except OSError:
            continue  # ended between the listing and the read
        figures[int(tid)] = ((int(fields[11]) + int(fields[12])) / CLOCK_TICKS, switches)
    return figures


def process_cpu_seconds(pid):
    """utime + stime of the whole process, ended threads included."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Sample:
    def __init__(self, pid, x_server_pid):
        self.at = time.monotonic()
        self.cpu = process_cpu_seconds(pid)
        self.tasks = task_figures(pid)
        self.x_server = process_cpu_seconds(x_server_pid)


def stretch(first, last, pid, before_play):
    """Shares of one core and wake-ups per second between two samples, whole and per thread."""
    span = last.at - first.at
    rows = {"pre": [0.0, 0.0]}
    session = 0
    for tid in sorted(last.tasks):
        cpu, switches = last.tasks[tid]
        cpu0, switches0 = first.tasks.get(tid, (0.0, 0))
        share, wakeups = 100.0 * (cpu - cpu0) / span, (switches - switches0) / span
        if tid == pid:
            rows["gtk"] = [share, wakeups]
        elif tid in before_play:
            rows["pre"][0] += share
            rows["pre"][1] += wakeups
        else:
            session += 1
            rows["s%d" % session] = [share, wakeups]
    whole_wakeups = sum(row[1] for row in rows.values())
    return {"cpu": 100.0 * (last.cpu - first.cpu) / span, "wakeups": whole_wakeups,
            "xvfb_cpu": 100.0 * (last.x_server - first.x_server) / span, "threads": rows}


def start_display(holder_program, log):
    """The tests' own X server, held by holder_program (tests/tools/own_x_display.cpp): Xvfb on a display number
    whose lock and socket files no one on this host has, taken with a lock of its own, so that it never takes a
    number beside another server's lock, nor binds its socket over another's from a network namespace where the
    number's abstract socket is free. It never resets: a reset when the last client leaves (an xdotool that looked
    for the window) would drop the program still in its handshake. The holder, the display's name and the
    server's process id; stop_display ends it."""
    holder = subprocess.Popen([holder_program, log], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    name = holder.stdout.readline().decode().strip()
    if not name:
        stop_display(holder)
        with open(log, errors="replace") as output:
            raise RuntimeError("no X server started: " + output.read().strip())
    with open("/proc/%d/task/%d/children" % (holder.pid, holder.pid)) as children:
        server_pid = int(children.read().split()[0])
    return holder, name, server_pid


def stop_display(holder):
    """Ends the server and frees its display number's files (the end of the holder's input)."""
    holder.stdin.close()
    holder.wait(timeout=30)
    holder.stdout.close()


def write_sine_raw(path, seconds):
    """1 kHz at -6 dBFS on both channels, float32 stereo at 44.1 kHz: the tone's own audio."""
    period = [0.5 * math.sin(2 * math.pi * 1000 * i / 44100) for i in range(441)]
    block = b"".join(struct.pack("<ff", s, s) for s in period)
    with open(path, "wb") as out:
        out.write(block * int(seconds * 100))


def start_pulse_daemon(home, children, seconds):
    """A private daemon with one null sink, pacat playing the tone into it; the server's address."""
    run_dir = os.path.join(home, "pulse")
    os.makedirs(run_dir)
    socket = os.path.join(run_dir, "native")
    with open(os.path.join(run_dir, "daemon.pa"), "w") as script:
        script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % socket)
        script.write("load-module module-null-sink sink_name=out44 format=float32le rate=44100 channels=2\n")
        script.write("set-default-sink out44\n")
    env = {"HOME": run_dir, "XDG_RUNTIME_DIR": run_dir, "PULSE_RUNTIME_PATH": run_dir,
           "PULSE_STATE_PATH": run_dir + "/state", "PATH": "/usr/bin:/bin"}
    children.append(subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=10", "--use-pid-file=false",
         "--log-target=stderr", "-F", os.path.join(run_dir, "daemon.pa")], env=env, stderr=subprocess.DEVNULL))
    server = "unix:" + socket
    wait_for(lambda: subprocess.run(["pactl", "-s", server, "info"], capture_output=True).returncode == 0, 15,
             "PulseAudio daemon")
    raw = os.path.join(run_dir, "tone.raw")
    write_sine_raw(raw, seconds)
    children.append(subprocess.Popen(["pacat", "--playback", "-s", server, "-d", "out44", "--raw", "--format=float32le",
                                      "--rate=44100", "--channels=2", raw], stderr=subprocess.DEVNULL))
    return server


def make_flac(home, seconds, moving):
    path = os.path.join(home, "session.flac")
    level = "0.5*(0.55+0.45*sin(2*PI*1.3*t))" if moving else "0.5"
    expression = "%s*sin(2*PI*1000*t)" % level
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=%s|%s:s=44100:d=%d" % (expression, expression, seconds), "-sample_fmt", "s16",
                    "-c:a", "flac", path], check=True, timeout=120)
    return path


def choose_file(window, path, source_dir):
    """Browse Audio, the path typed into the chooser's location field and read back, then Return."""
    selection_helper = os.path.join(source_dir, "tests/peers/x11_read_selection.py")
    chooser_open = lambda: xdo("search", "--onlyvisible", "--name", "^Browse Audio$").strip()
    for _ in range(3):
        xdo("mousemove", "--window", window, *BROWSE_BUTTON, "click", "1")
        wait_for(chooser_open, 20, "file chooser")
        xdo("windowfocus", "--sync", chooser_open().split("\n")[0])
        end = time.monotonic() + 30
        while chooser_open() and time.monotonic() < end:
            xdo("key", "ctrl+a")
            held = subprocess.run(["/usr/bin/python3", selection_helper], capture_output=True, text=True,
                                  timeout=30).stdout
            if held == path:
                xdo("key", "Return")
                time.sleep(1)
            else:
                xdo("type", "--delay", "10", path)
        if not chooser_open():
            return
    raise RuntimeError("the file chooser did not take the file")


class EventTail:
    """Reads the emulator's event lines as they come and stamps each with the monotonic time it was seen."""

    def __init__(self, path):
        self.path, self.events, self.done = path, [], False
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not os.path.exists(self.path) and not self.done:
            time.sleep(0.002)
        with open(self.path) as log:
            pending = ""
            while not self.done:
                chunk = log.read()
                if not chunk:
                    time.sleep(0.002)
                    continue
                seen = time.monotonic_ns()
                pending += chunk
                *lines, pending = pending.split("\n")
                for line in lines:
                    event = json.loads(line)
                    if event["event"] == "rtp" and any(e["event"] == "rtp" for e in self.events[-200:]):
                        continue  # only the first packet of a run is needed
                    event.setdefault("seen_ns", seen)
                    self.events.append(event)

    def first(self, name, method=None):
        for event in self.events:
            if event["event"] == name and (method is None or event.get("method") == method):
                return event
        return None


def start_latency(tail, clicked_ns):
    """Milliseconds from the click to the connection, RECORD, the first time-sync and the first RTP packet."""
    def at(event):
        if event is None:
            return float("nan")
        return (event.get("arrival_ns", event["seen_ns"]) - clicked_ns) / 1e6
    sync = next((e for e in tail.events if e["event"] == "control_datagram" and e.get("pt") == 84), None)
    return {"connect": at(tail.first("connected")), "record": at(tail.first("record")), "first_sync": at(sync),
            "first_rtp": at(tail.first("rtp"))}


def run_once(program, source, args):
    home = tempfile.mkdtemp(prefix="window_cpu_")
    children = []
    tail = display_holder = None
    try:
        display_holder, display, server_pid = start_display(args.x_display_holder, os.path.join(home, "xvfb.log"))
        os.environ["DISPLAY"] = display
        pulse = "unix:/nonexistent/window-cpu-no-daemon/native"
        if source == "capture":
            pulse = start_pulse_daemon(home, children, args.seconds + 60)
        flac = make_flac(home, args.seconds + 60, args.file_audio == "moving") if source == "flac" else None
        env = dict(os.environ, NO_AT_BRIDGE="1", HOME=home, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home,
                   PULSE_SERVER=pulse)
        if args.verbose_console:
            env["ZEVADEZ_GUI_VERBOSE_LOG"] = "1"
        port_file, events = os.path.join(home, "port"), os.path.join(home, "emulator.jsonl")
        children.append(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(args.source_dir, "tests/peers/receiver_emulator.py"), "--port-file",
             port_file, "--log", events], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with open(os.path.join(home, "program.txt"), "w") as output:
            program_process = subprocess.Popen([os.path.abspath(program)], env=env, cwd=home, stdout=output,
                                               stderr=subprocess.STDOUT)
        children.append(program_process)
        pid = program_process.pid
        wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 20, "emulator port")
        port = open(port_file).read().strip()
        window = []
        wait_for(lambda: window.append(xdo("search", "--onlyvisible", "--name", "^duVUrav").split("\n")[0])
                 or window[-1], 60, "main window")
        window = window[-1]
        xdo("windowfocus", "--sync", window)
        time.sleep(5)  # the start-up's own work settles
        idle = None
        if args.idle > 0:
            first = Sample(pid, server_pid)
            time.sleep(args.idle)
            idle = stretch(first, Sample(pid, server_pid), pid, set())
        if flac:
            choose_file(window, flac, args.source_dir)
        if source == "capture":
            xdo("mousemove", "--window", window, *SOURCE_COMBO, "click", "5")  # one row down: "WASAPI Loopback"
        xdo("mousemove", "--window", window, *ADDRESS_FIELD, "click", "1")
        xdo("type", "--delay", "15", "127.0.0.1:" + port)
        time.sleep(1)
        tail = EventTail(events)
        before_play = set(task_figures(pid))
        xdo("mousemove", "--window", window, *(TONE_TOGGLE if source == "tone" else PLAY_BUTTON))
        clicked_ns = click_now()
        wait_for(lambda: tail.first("rtp") is not None, 60, "RTP at the receiver (" + source + ")")
        time.sleep(max(0.0, STEADY_FROM_S - (time.monotonic_ns() - clicked_ns) / 1e9))
        first = Sample(pid, server_pid)
        time.sleep(args.seconds - STEADY_FROM_S)
        session = stretch(first, Sample(pid, server_pid), pid, before_play)
        return {"idle": idle, "session": session, "start": start_latency(tail, clicked_ns)}
    finally:
        if tail:
            tail.done = True
        for child in reversed(children):
            child.kill()
            child.wait()
        if display_holder:
            stop_display(display_holder)
        shutil.rmtree(home, ignore_errors=True)


def describe(figures):
    s = figures["session"]
    threads = " ".join("%s=%.2f%%/%.0f" % (name, row[0], row[1]) for name, row in s["threads"].items())
    start = " ".join("%s=%.0fms" % item for item in figures["start"].items())
    idle = figures["idle"]
    idle_text = " idle_cpu=%.2f%% idle_wakeups=%.0f/s" % (idle["cpu"], idle["wakeups"]) if idle else ""
    return ("cpu=%.2f%% wakeups=%.0f/s xvfb=%.2f%%%s | %s | %s" %
            (s["cpu"], s["wakeups"], s["xvfb_cpu"], idle_text, threads, start))


def print_medians(results):
    print("medians:")
    for (program, source), runs in results.items():
        if not runs:
            print("  %s %s: no run finished" % (program, source))
            continue
        med = lambda get: statistics.median(get(r) for r in runs)
        names = sorted({name for r in runs for name in r["session"]["threads"]}, key=lambda n: (len(n), n))
        threads = " ".join("%s=%.2f%%/%.0f" % (n, med(lambda r: r["session"]["threads"].get(n, [0, 0])[0]),
                                               med(lambda r: r["session"]["threads"].get(n, [0, 0])[1]))
                           for n in names)
        print("  %s %s (%d runs): cpu=%.2f%% wakeups=%.0f/s xvfb=%.2f%% first_rtp=%.0fms first_sync=%.0fms | %s" %
              (program, source, len(runs), med(lambda r: r["session"]["cpu"]), med(lambda r: r["session"]["wakeups"]),
               med(lambda r: r["session"]["xvfb_cpu"]), med(lambda r: r["start"]["first_rtp"]),
               med(lambda r: r["start"]["first_sync"]), threads), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source_dir")
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--sources", default="tone,flac,capture")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0, help="seconds from the click to the end of a run")
    parser.add_argument("--idle", type=float, default=0.0, help="seconds measured with the window idle before Play")
    parser.add_argument("--file-audio", choices=["steady", "moving"], default="steady")
    parser.add_argument("--verbose-console", action="store_true", help="every log line goes to the console view")
    parser.add_argument("--x-display-holder", help="the built tests/tools/own_x_display.cpp (default: "
                        "tests/duv_own_x_display in the first PROGRAM's build directory)")
    args = parser.parse_args(argv)
    if args.x_display_holder is None:
        args.x_display_holder = os.path.join(os.path.dirname(os.path.abspath(args.programs[0])), "tests",
                                             "duv_own_x_display")
    args.seconds = max(args.seconds, STEADY_FROM_S + 5)
    sources = args.sources.split(",")
    results = {(program, source): [] for program in args.programs for source in sources}
    for round_number in range(args.rounds):
        for source in sources:
            for program in args.programs:
                try:
                    figures = run_once(program, source, args)
                except (RuntimeError, subprocess.SubprocessError) as error:
                    print("round %d %s %s: failed: %s" % (round_number + 1, program, source, error), flush=True)
                    continue
                results[(program, source)].append(figures)
                print("round %d %s %s: %s" % (round_number + 1, program, source, describe(figures)), flush=True)
    print_medians(results)


if __name__ == "__main__":
    main(sys.argv[1:])
