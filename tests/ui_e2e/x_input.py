#!/usr/bin/env python3
"""A person's hand on the X display, through the XTEST extension: real pointer and key events,
the kind that reach a GTK menu the web view pops up, which a WebDriver's events never do.

Usage: x_input.py STEP...  with steps  move X Y | click BUTTON | key KEYSYM | hold KEYSYM | free KEYSYM
(X and Y on the root window; KEYSYM as X names it: Down, Return, Escape, Control_L, c)."""
import ctypes
import os
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# A person's press lasts a moment; GTK tells a click from a press held to pick from a menu by it.
PRESS_SECONDS = 0.05


def keycode(display, name):
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
    if code == 0:
        sys.exit(f"x_input: no key for {name}")
    return code


def key(display, name, down):
    xtst.XTestFakeKeyEvent(display, keycode(display, name), down, 0)
    x11.XSync(display, 0)


def main(steps):
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        sys.exit("x_input: cannot open the display")
    while steps:
        step = steps.pop(0)
        if step == "move":
            xtst.XTestFakeMotionEvent(display, -1, round(float(steps.pop(0))), round(float(steps.pop(0))), 0)
            x11.XSync(display, 0)
        elif step == "click":
            button = int(steps.pop(0))
            xtst.XTestFakeButtonEvent(display, button, 1, 0)
            x11.XSync(display, 0)
            time.sleep(PRESS_SECONDS)
            xtst.XTestFakeButtonEvent(display, button, 0, 0)
            x11.XSync(display, 0)
        elif step == "key":
            name = steps.pop(0)
            key(display, name, 1)
            time.sleep(PRESS_SECONDS)
            key(display, name, 0)
        elif step in ("hold", "free"):
            key(display, steps.pop(0), 1 if step == "hold" else 0)
        else:
            sys.exit(f"x_input: unknown step {step}")
        time.sleep(PRESS_SECONDS)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main(sys.argv[1:])
