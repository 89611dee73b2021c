"""What the window test does to the X server as a user would: close a window
the way a window manager does (WM_DELETE_WINDOW), click, and type keys and
text through XTest.

Observation goes through the stock tools (xwininfo, xprop, import); this
module only sends. It talks to libX11 through ctypes, so the test needs no
package beyond the X libraries GTK already pulls in."""

import ctypes
import ctypes.util
import os

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_Display = ctypes.c_void_p
_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong

_x11.XOpenDisplay.restype = _Display
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [_Display]
_x11.XInternAtom.restype = _Atom
_x11.XInternAtom.argtypes = [_Display, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [_Display]
_x11.XSync.argtypes = [_Display, ctypes.c_int]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [_Display, ctypes.c_ulong]
_x11.XWarpPointer.argtypes = [_Display, _Window, _Window, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
_x11.XSetInputFocus.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_ulong]
_x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
_x11.XkbKeycodeToKeysym.argtypes = [_Display, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
_xtst.XTestFakeKeyEvent.argtypes = [_Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [_Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

_CLIENT_MESSAGE = 33
_REVERT_TO_PARENT = 2


class _ClientMessageData(ctypes.Union):
    _fields_ = [("b", ctypes.c_char * 20), ("s", ctypes.c_short * 10), ("l", ctypes.c_long * 5)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", _Display),
        ("window", _Window),
        ("message_type", _Atom),
        ("format", ctypes.c_int),
        ("data", _ClientMessageData),
    ]


class _XEvent(ctypes.Union):
    # XEvent is padded to 24 longs whatever member is in use.
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class Display:
    def __init__(self, name=None):
        name = name or os.environ.get("DISPLAY")
        self._dpy = _x11.XOpenDisplay(name.encode() if name else None)
        if not self._dpy:
            raise RuntimeError(f"cannot open X display {name!r}")

    def close(self):
        if self._dpy:
            _x11.XCloseDisplay(self._dpy)
            self._dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _atom(self, name):
        return _x11.XInternAtom(self._dpy, name.encode(), 0)

    def request_close(self, window):
        """Asks the client to close `window`, as a window manager's close button does."""
        ev = _XEvent()
        ev.xclient.type = _CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self._atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data.l[0] = self._atom("WM_DELETE_WINDOW")
        ev.xclient.data.l[1] = 0  # CurrentTime
        if not _x11.XSendEvent(self._dpy, window, 0, 0, ctypes.byref(ev)):
            raise RuntimeError("XSendEvent failed")
        _x11.XSync(self._dpy, 0)

    def focus(self, window, x, y):
        """Puts the pointer at (x, y) inside `window` and gives it the keyboard focus."""
        _x11.XWarpPointer(self._dpy, 0, window, 0, 0, 0, 0, x, y)
        _x11.XSetInputFocus(self._dpy, window, _REVERT_TO_PARENT, 0)
        _x11.XSync(self._dpy, 0)

    def click(self, window, x, y, button=1):
        """Moves the pointer to (x, y) inside `window` and clicks `button` there."""
        _x11.XWarpPointer(self._dpy, 0, window, 0, 0, 0, 0, x, y)
        _x11.XSync(self._dpy, 0)
        _xtst.XTestFakeButtonEvent(self._dpy, button, 1, 0)
        _xtst.XTestFakeButtonEvent(self._dpy, button, 0, 0)
        _x11.XSync(self._dpy, 0)

    # Keysym names of the characters whose name is not the character itself.
    _CHAR_KEYSYMS = {"@": "at", ".": "period", "-": "minus", "_": "underscore", "+": "plus", " ": "space"}

    def type_text(self, text):
        """Types `text` key by key, with Shift for the characters that need it."""
        shift = _x11.XKeysymToKeycode(self._dpy, _x11.XStringToKeysym(b"Shift_L"))
        for ch in text:
            name = self._CHAR_KEYSYMS.get(ch, ch)
            sym = _x11.XStringToKeysym(name.encode())
            code = _x11.XKeysymToKeycode(self._dpy, sym) if sym else 0
            if not code:
                raise RuntimeError(f"no keycode for {ch!r}")
            shifted = _x11.XkbKeycodeToKeysym(self._dpy, code, 0, 0) != sym
            if shifted:
                _xtst.XTestFakeKeyEvent(self._dpy, shift, 1, 0)
            _xtst.XTestFakeKeyEvent(self._dpy, code, 1, 0)
            _xtst.XTestFakeKeyEvent(self._dpy, code, 0, 0)
            if shifted:
                _xtst.XTestFakeKeyEvent(self._dpy, shift, 0, 0)
            _x11.XSync(self._dpy, 0)

    def press_keys(self, *names):
        """Types a chord: presses the keysyms in order, releases them in reverse."""
        codes = []
        for name in names:
            sym = _x11.XStringToKeysym(name.encode())
            code = _x11.XKeysymToKeycode(self._dpy, sym) if sym else 0
            if not code:
                raise RuntimeError(f"no keycode for {name}")
            codes.append(code)
        for code in codes:
            _xtst.XTestFakeKeyEvent(self._dpy, code, 1, 0)
        for code in reversed(codes):
            _xtst.XTestFakeKeyEvent(self._dpy, code, 0, 0)
        _x11.XSync(self._dpy, 0)
