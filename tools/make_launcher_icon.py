#!/usr/bin/env python3
"""Draws the launcher's icon (101) as a 32x32, 24-bit icon file: a dark blue tile with a
white arrow pointing right (the boot goes on).

The file is committed as launcher/res/launcher.ico and named by launcher/launcher.rc;
the build compiles the script with it. Run this only to redraw it.

Usage: make_launcher_icon.py OUTDIR
"""
import os
import struct
import sys

W = H = 32


def colour(x, row):
    """The pixel at column x of row `row`, counted from the top."""
    dy = 15 - row if row < 16 else row - 16  # distance from the middle line
    shaft = 6 <= x < 18 and dy < 3
    head = 18 <= x < 28 and dy <= 27 - x
    edge = x == 0 or row == 0 or x == W - 1 or row == H - 1
    if edge:
        return (0x10, 0x20, 0x50)
    if shaft or head:
        return (0xFF, 0xFF, 0xFF)
    return (0x20, 0x40, 0x90)


def ico():
    # Rows bottom-up, blue green red; 96 bytes a row need no padding.
    pixels = b"".join(bytes((b, g, r)) for row in range(H - 1, -1, -1)
                      for r, g, b in (colour(x, row) for x in range(W)))
    mask = b"\0" * (4 * H)  # opaque
    # An icon's DIB counts the mask's rows in its height.
    dib = struct.pack("<IiiHHIIiiII", 40, W, 2 * H, 1, 24, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    dib += pixels + mask
    entry = struct.pack("<BBBBHHII", W, H, 0, 0, 1, 24, len(dib), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + dib


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "launcher.ico"), "wb") as f:
        f.write(ico())


if __name__ == "__main__":
    main()
