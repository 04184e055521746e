#!/usr/bin/python3
"""Asks an X11 window to close the way a window manager does when the user
clicks its close button: a WM_DELETE_WINDOW client message (WM_PROTOCOLS) sent
to the window. Talks to libX11 through ctypes, so no window manager and no
extra package is needed.

Usage: x11_close_window.py WINDOW_ID [--when-told]   (the display comes from DISPLAY)

With --when-told the request is made ready first, "ready" is printed, and it is
sent once a byte arrives on file descriptor 3: a caller that times the close
then counts neither this interpreter's start nor the display's opening.
"""
import ctypes
import os
import sys

from x11_library import load_x11

CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def main(argv):
    if len(argv) not in (1, 2) or (len(argv) == 2 and argv[1] != "--when-told"):
        raise SystemExit(__doc__)
    window = int(argv[0], 0)
    x11 = load_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the display")
    event = XEvent()
    event.xclient.type = CLIENT_MESSAGE
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    if len(argv) == 2:
        print("ready", flush=True)
        if not os.read(3, 1):
            raise SystemExit("told to give up before the close was sent")
    sent = x11.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)
    if not sent:
        raise SystemExit("the close request was not sent")


if __name__ == "__main__":
    main(sys.argv[1:])
