"""Puts letters missing from the X server's keymap (accented ones) on spare keycodes for good.

`xdotool type` otherwise remaps a scratch keycode for each such letter and maps it back right
after the key: a busy client that looks the keycode up late reads the old mapping and the letter
is lost (and capitals arrive in lower case). With the letter on the map, xdotool types it like
any other key, with Shift for the capital."""

from __future__ import annotations

import ctypes
import ctypes.util

_x11 = None


def _lib():
    global _x11
    if _x11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_int)]
        lib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        lib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int)]
        lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        _x11 = lib
    return _x11


def keysym_of(ch: str) -> int:
    cp = ord(ch)
    return cp if 0x20 <= cp <= 0xFF else 0x01000000 | cp


def ensure_keys(display: str, chars: str) -> None:
    """Makes every character of `chars` typeable from the server's keymap."""
    lib = _lib()
    dpy = lib.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        lo, hi = ctypes.c_int(), ctypes.c_int()
        lib.XDisplayKeycodes(dpy, ctypes.byref(lo), ctypes.byref(hi))
        count = hi.value - lo.value + 1
        per = ctypes.c_int()
        table = lib.XGetKeyboardMapping(dpy, lo.value, count, ctypes.byref(per))
        try:
            rows = [[table[i * per.value + j] for j in range(per.value)] for i in range(count)]
        finally:
            lib.XFree(table)
        present = {s for row in rows for s in row if s}
        spare = [lo.value + i for i, row in enumerate(rows) if not any(row)]
        wanted = []
        for ch in dict.fromkeys(chars):
            if ch.isascii():
                continue
            lower, upper = ch.lower(), ch.upper()
            if len(lower) != 1 or len(upper) != 1:
                lower = upper = ch
            if keysym_of(ch) in present:
                continue
            wanted.append((keysym_of(lower), keysym_of(upper)))
            present.update(wanted[-1])
        # Take spare keycodes from the top: xdotool borrows its scratch one from the same pool.
        for (lower, upper), code in zip(wanted, reversed(spare)):
            syms = (ctypes.c_ulong * 2)(lower, upper)
            lib.XChangeKeyboardMapping(dpy, code, 2, syms, 1)
        if len(wanted) > len(spare):
            raise RuntimeError("no spare keycodes left for " + chars)
        lib.XSync(dpy, 0)
    finally:
        lib.XCloseDisplay(dpy)
