#!/usr/bin/python3
"""Plays another client of a shared display, such as a second test program
whose windows open over the first one's, or a person's own windows: a window
as large as the screen is mapped on top of everything and unmapped again,
every 20 ms, so a window beneath is covered and exposed over and over. Each
round it also counts the top-level windows of other clients; whenever that
count reaches a new high it prints "windows=N", so a caller learns whether any
other client put a window on this screen at all. Talks to libX11 through
ctypes, so no extra package is needed.

Usage: x11_cover_screen.py   (the display comes from DISPLAY)
Prints "ready" once its window is made; runs until it is killed, or its
parent ends.
"""
import ctypes
import sys
import time

from peer_common import die_with_parent
from x11_library import load_x11


def windows_of_others(x11, display, root, own):
    root_return = ctypes.c_ulong()
    parent_return = ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(display, root, ctypes.byref(root_return), ctypes.byref(parent_return),
                          ctypes.byref(children), ctypes.byref(count)):
        return 0
    others = sum(1 for i in range(count.value) if children[i] != own)
    if children:
        x11.XFree(children)
    return others


def main():
    die_with_parent()
    x11 = load_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the display")
    screen = x11.XDefaultScreen(display)
    root = x11.XDefaultRootWindow(display)
    width = x11.XDisplayWidth(display, screen)
    height = x11.XDisplayHeight(display, screen)
    cover = x11.XCreateSimpleWindow(display, root, 0, 0, width, height, 0, 0, 0x00ff00ff)
    x11.XSync(display, 0)
    print("ready", flush=True)
    most = 0
    while True:
        x11.XMapRaised(display, cover)
        x11.XSync(display, 0)
        time.sleep(0.02)
        x11.XUnmapWindow(display, cover)
        x11.XSync(display, 0)
        others = windows_of_others(x11, display, root, cover)
        if others > most:
            most = others
            print(f"windows={most}", flush=True)
        time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(main())
