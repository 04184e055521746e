#!/usr/bin/python3
"""Prints the text of the PRIMARY selection (the text selected on screen now)
the way a pasting client reads it: a ConvertSelection request for UTF8_STRING,
then the property that the owner's SelectionNotify names. Prints nothing when
no client owns the selection or its owner refuses. Talks to libX11 through
ctypes, so no extra package is needed.

Usage: x11_read_selection.py   (the display comes from DISPLAY)
Exits 2 when the owner has not answered within 10 s.
"""
import ctypes
import select
import sys
import time

from x11_library import load_x11

SELECTION_NOTIFY = 31
ANY_PROPERTY_TYPE = 0
CURRENT_TIME = 0


class XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xselection", XSelectionEvent), ("pad", ctypes.c_long * 24)]


def wait_for_notify(x11, display, deadline):
    event = XEvent()
    while time.monotonic() < deadline:
        while x11.XPending(display):
            x11.XNextEvent(display, ctypes.byref(event))
            if event.type == SELECTION_NOTIFY:
                return event.xselection
        select.select([x11.XConnectionNumber(display)], [], [], max(0.0, deadline - time.monotonic()))
    return None


def read_property(x11, display, window, prop):
    actual_type = ctypes.c_ulong()
    actual_format = ctypes.c_int()
    items = ctypes.c_ulong()
    after = ctypes.c_ulong()
    data = ctypes.c_void_p()
    x11.XGetWindowProperty(display, window, prop, 0, 1 << 16, 1, ANY_PROPERTY_TYPE, ctypes.byref(actual_type),
                           ctypes.byref(actual_format), ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
    if not data:
        return b""
    text = ctypes.string_at(data, items.value) if actual_format.value == 8 else b""
    x11.XFree(data)
    return text


def main():
    x11 = load_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the display")
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    prop = x11.XInternAtom(display, b"DUV_SELECTION_TEXT", 0)
    x11.XConvertSelection(display, x11.XInternAtom(display, b"PRIMARY", 0), x11.XInternAtom(display, b"UTF8_STRING", 0),
                          prop, window, CURRENT_TIME)
    x11.XFlush(display)
    notify = wait_for_notify(x11, display, time.monotonic() + 10)
    if notify is None:
        x11.XCloseDisplay(display)
        sys.exit(2)
    text = read_property(x11, display, window, prop) if notify.property else b""
    x11.XCloseDisplay(display)
    sys.stdout.write(text.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
