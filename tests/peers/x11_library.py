"""libX11 through ctypes, with the argument and result types of every call the
X11 test peers make, so that no extra package is needed. Pointers to event
records are declared as void pointers: each peer passes its own record by
reference."""
import ctypes

_DISPLAY = ctypes.c_void_p
_WINDOW = ctypes.c_ulong


def load_x11():
    x11 = ctypes.CDLL("libX11.so.6")
    signatures = {
        "XOpenDisplay": (_DISPLAY, [ctypes.c_char_p]),
        "XCloseDisplay": (ctypes.c_int, [_DISPLAY]),
        "XDefaultRootWindow": (_WINDOW, [_DISPLAY]),
        "XDefaultScreen": (ctypes.c_int, [_DISPLAY]),
        "XDisplayWidth": (ctypes.c_int, [_DISPLAY, ctypes.c_int]),
        "XDisplayHeight": (ctypes.c_int, [_DISPLAY, ctypes.c_int]),
        "XCreateSimpleWindow": (_WINDOW, [_DISPLAY, _WINDOW] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 +
                                [ctypes.c_ulong] * 2),
        "XMapRaised": (ctypes.c_int, [_DISPLAY, _WINDOW]),
        "XUnmapWindow": (ctypes.c_int, [_DISPLAY, _WINDOW]),
        "XQueryTree": (ctypes.c_int, [_DISPLAY, _WINDOW, ctypes.POINTER(_WINDOW), ctypes.POINTER(_WINDOW),
                                      ctypes.POINTER(ctypes.POINTER(_WINDOW)), ctypes.POINTER(ctypes.c_uint)]),
        "XInternAtom": (ctypes.c_ulong, [_DISPLAY, ctypes.c_char_p, ctypes.c_int]),
        "XConvertSelection": (ctypes.c_int, [_DISPLAY] + [ctypes.c_ulong] * 5),
        "XGetWindowProperty": (ctypes.c_int, [
            _DISPLAY, _WINDOW, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]),
        "XSendEvent": (ctypes.c_int, [_DISPLAY, _WINDOW, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]),
        "XNextEvent": (ctypes.c_int, [_DISPLAY, ctypes.c_void_p]),
        "XConnectionNumber": (ctypes.c_int, [_DISPLAY]),
        "XPending": (ctypes.c_int, [_DISPLAY]),
        "XFlush": (ctypes.c_int, [_DISPLAY]),
        "XSync": (ctypes.c_int, [_DISPLAY, ctypes.c_int]),
        "XFree": (ctypes.c_int, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(x11, name)
        function.restype = result
        function.argtypes = arguments
    return x11
