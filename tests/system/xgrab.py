"""The screen's pixels, read from the X server by the run itself (libX11 through ctypes).

A look at the screen in a process of its own (ffmpeg's x11grab) costs about 0.3 s of processor
time, nearly all of it the tool's start; the run looks often (for the QR code, the phone's
picture, a box's highlighted button), on a machine whose programs need that time. Each look here
opens a connection of its own and closes it again: an X server that goes away between looks ends
no run. An X error (a rectangle off the screen) is an OSError, never the default handler's exit.
"""

import ctypes
import ctypes.util
import os
import threading


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ALL_PLANES = ctypes.c_ulong(-1)  # every bit set
_Z_PIXMAP = 2
_LOCK = threading.Lock()  # the error flag and the environment are the process's
_failed = []
_x11 = None


def _on_error(display, event):
    _failed.append(True)
    return 0


_on_error_c = _ERROR_HANDLER(_on_error)


def _lib():
    global _x11
    if _x11 is None:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        x11.XSetErrorHandler(_on_error_c)
        _x11 = x11
    return _x11


def _shift(mask):
    return (mask & -mask).bit_length() - 1


def grab(env, x, y, width, height):
    """The pixels of the rectangle of env's display (DISPLAY, and XAUTHORITY where it is set), as
    bytes of RGB, row after row."""
    with _LOCK:
        x11 = _lib()
        # libX11 finds the cookie file through the environment alone.
        before = os.environ.get("XAUTHORITY")
        if env.get("XAUTHORITY"):
            os.environ["XAUTHORITY"] = env["XAUTHORITY"]
        try:
            display = x11.XOpenDisplay(env["DISPLAY"].encode())
        finally:
            if before is None:
                os.environ.pop("XAUTHORITY", None)
            else:
                os.environ["XAUTHORITY"] = before
        if not display:
            raise OSError("cannot open display %s" % env["DISPLAY"])
        try:
            del _failed[:]
            image = x11.XGetImage(display, x11.XDefaultRootWindow(display), x, y, width, height, _ALL_PLANES,
                                  _Z_PIXMAP)
            x11.XSync(display, 0)
            if _failed or not image:
                raise OSError("no picture of %dx%d+%d+%d on %s" % (width, height, x, y, env["DISPLAY"]))
            try:
                im = image.contents
                if im.bits_per_pixel != 32:
                    raise OSError("%d bits a pixel on %s" % (im.bits_per_pixel, env["DISPLAY"]))
                raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
                masks = (im.red_mask, im.green_mask, im.blue_mask)
                stride = im.bytes_per_line
                msb_first = im.byte_order == 1
            finally:
                x11.XDestroyImage(image)
        finally:
            x11.XCloseDisplay(display)
    # The masks say where each colour lies in a pixel's value, the byte order where that lies.
    order = [3 - _shift(m) // 8 if msb_first else _shift(m) // 8 for m in masks]
    if stride != width * 4:
        raw = b"".join(raw[row * stride:row * stride + width * 4] for row in range(height))
    out = bytearray(width * height * 3)
    for channel, at in enumerate(order):
        out[channel::3] = raw[at::4]
    return bytes(out)
