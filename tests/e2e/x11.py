"""The X display of the window tests from outside the launcher: its top-level windows (xwininfo, xprop),
key presses (XTEST) and a screenshot of the whole screen (GDK)."""
import ctypes
import re
import subprocess

_WINDOW = re.compile(r'^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', re.M)


def windows():
    """The top-level windows: [{id, name, geometry (x, y, width, height)}]."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    return [{"id": int(m[1], 16), "name": m[2], "geometry": (int(m[5]), int(m[6]), int(m[3]), int(m[4]))}
            for m in _WINDOW.finditer(tree)]


def window_named(name):
    """The mapped top-level window of that name larger than a placeholder, or None."""
    for w in windows():
        if w["name"] == name and w["geometry"][2] > 10 and w["geometry"][3] > 10:
            return w
    return None


def transient_for(window_id):
    """The window that `window_id` is a dialog of, or None."""
    out = subprocess.run(["xprop", "-id", hex(window_id), "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m[1], 16) if m else None


def press(keys, at):
    """Moves the pointer to `at` (focus follows it without a window manager), then presses the keys
    together, e.g. ["Alt_L", "o"]."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the display")
    try:
        xtst.XTestFakeMotionEvent(display, -1, at[0], at[1], 0)
        codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(k.encode())) for k in keys]
        for code in codes:
            xtst.XTestFakeKeyEvent(display, code, 1, 10)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(display, code, 0, 10)
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def screenshot(path):
    """The whole screen as a PNG file."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(path, "png", [], [])
