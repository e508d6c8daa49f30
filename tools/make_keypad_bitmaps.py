#!/usr/bin/env python3
"""Draws the keypad test's three pictures as 320x240 8-bit palette BMP files.

  keypad_menu.bmp  (136) the top edge with two buttons, "Press here" at the left one
  keypad_up.bmp    (137) the side with the rocker key, "UP" at its upper end
  keypad_down.bmp  (138) the same side, "Down" at its lower end

and the program's icon (128), a 32x32 picture of a ticked box, as icon.ico.
The files are committed in station/res and named by station/selvix.rc; the build
compiles the script with them. Run this only to redraw them.

Usage: make_keypad_bitmaps.py OUTDIR
"""
import os
import struct
import sys

W, H = 320, 240
WHITE, BLACK, BODY, EDGE, KEY, RED, SHADOW = range(7)
PALETTE = [(255, 255, 255), (0, 0, 0), (64, 70, 82), (30, 32, 38), (170, 176, 186), (220, 30, 30), (200, 200, 205)]

# 5x7 glyphs for the labels.
FONT = {
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    "e": ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    "s": ["00000", "00000", "01111", "10000", "01110", "00001", "11110"],
    "h": ["10000", "10000", "10110", "11001", "10001", "10001", "10001"],
    "o": ["00000", "00000", "01110", "10001", "10001", "10001", "01110"],
    "w": ["00000", "00000", "10001", "10001", "10101", "10101", "01010"],
    "n": ["00000", "00000", "10110", "11001", "10001", "10001", "10001"],
    " ": ["00000"] * 7,
}


class Canvas:
    def __init__(self, w=W, h=H):
        self.w, self.h = w, h
        self.px = [[WHITE] * w for _ in range(h)]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            row = self.px[y]
            for x in range(max(0, x0), min(self.w, x1)):
                row[x] = c

    def round_rect(self, x0, y0, x1, y1, r, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                cx = min(max(x, x0 + r), x1 - 1 - r)
                cy = min(max(y, y0 + r), y1 - 1 - r)
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.px[y][x] = c

    def line(self, x0, y0, x1, y1, c, w=3):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            x = x0 + (x1 - x0) * i // n
            y = y0 + (y1 - y0) * i // n
            self.rect(x - w // 2, y - w // 2, x - w // 2 + w, y - w // 2 + w, c)

    def arrow(self, x0, y0, x1, y1, c):
        """A pointer from (x0, y0) whose head touches (x1, y1)."""
        self.line(x0, y0, x1, y1, c)
        dx, dy = x1 - x0, y1 - y0
        length = max((dx * dx + dy * dy) ** 0.5, 1)
        ux, uy = dx / length, dy / length
        for s in range(14):
            half = s * 0.55
            bx, by = x1 - ux * s, y1 - uy * s
            self.line(int(bx - uy * half), int(by + ux * half), int(bx + uy * half), int(by - ux * half), c, 2)

    def text(self, x, y, s, c, scale=3):
        for ch in s:
            for gy, bits in enumerate(FONT[ch]):
                for gx, b in enumerate(bits):
                    if b == "1":
                        self.rect(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, c)
            x += 6 * scale

    def bmp(self):
        W, H = self.w, self.h
        row_bytes = (W + 3) & ~3
        pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE + [(0, 0, 0)] * (256 - len(PALETTE)))
        pixels = b"".join(bytes(self.px[y]) + b"\0" * (row_bytes - W) for y in range(H - 1, -1, -1))
        off = 14 + 40 + len(pal)
        header = struct.pack("<2sIHHI", b"BM", off + len(pixels), 0, 0, off)
        info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
        return header + info + pal + pixels

    def ico(self):
        """One 8-bit image, opaque: its AND mask is all zeros."""
        W, H = self.w, self.h
        bmp = self.bmp()
        xor = bmp[14:]  # the DIB: header, palette, pixels
        mask = b"\0" * (((W + 31) // 32 * 4) * H)
        # An icon's DIB counts the mask's rows in its height.
        dib = struct.pack("<IiiHHIIiiII", 40, W, 2 * H, 1, 8, 0, len(xor) - 40 - 1024 + len(mask),
                          0, 0, 256, 0) + xor[40:] + mask
        entry = struct.pack("<BBBBHHII", W, H, 0, 0, 1, 8, len(dib), 6 + 16)
        return struct.pack("<HHH", 0, 1, 1) + entry + dib


def text_width(s, scale=3):
    return len(s) * 6 * scale - scale


def top_edge():
    c = Canvas()
    # The device seen from above: a long slab with two buttons on its top edge.
    c.round_rect(30, 130, 290, 200, 14, EDGE)
    c.round_rect(34, 134, 286, 196, 12, BODY)
    c.rect(40, 160, 280, 163, SHADOW)
    c.round_rect(80, 116, 130, 134, 5, KEY)   # left button: the menu key
    c.round_rect(190, 116, 240, 134, 5, KEY)  # right button
    c.rect(80, 130, 130, 134, EDGE)
    c.rect(190, 130, 240, 134, EDGE)
    label = "Press here"
    c.text(20, 30, label, RED)
    c.arrow(60, 56, 100, 112, RED)
    return c


def side(label, upper):
    c = Canvas()
    # The device seen from its side: a tall slab with a rocker key on its edge.
    c.round_rect(120, 20, 200, 224, 14, EDGE)
    c.round_rect(124, 24, 196, 220, 12, BODY)
    c.round_rect(196, 70, 214, 170, 6, KEY)  # the rocker
    c.rect(196, 118, 214, 122, EDGE)        # its pivot
    c.rect(196, 76, 200, 164, EDGE)
    if upper:
        c.text(236, 20, label, RED)
        c.arrow(262, 48, 218, 88, RED)
    else:
        c.text(230, 196, label, RED)
        c.arrow(262, 190, 218, 152, RED)
    return c


def icon():
    c = Canvas(32, 32)
    c.round_rect(3, 3, 29, 29, 4, EDGE)
    c.round_rect(5, 5, 27, 27, 3, WHITE)
    c.line(9, 16, 14, 22, RED, 4)
    c.line(14, 22, 24, 9, RED, 4)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, canvas in (("keypad_menu.bmp", top_edge()),
                         ("keypad_up.bmp", side("UP", True)),
                         ("keypad_down.bmp", side("Down", False)),
                         ("icon.ico", icon())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(canvas.ico() if name.endswith(".ico") else canvas.bmp())


if __name__ == "__main__":
    main()
