#!/usr/bin/python3
"""Draws the booking application's splash image, resources/icon/splash.bmp,
with Python alone.

    resources/icon/draw_splash.py [OUT.bmp]    (default: splash.bmp beside this file)

480 x 270 px: the icon's blue, lighter at the top, with the icon's rail track
running into the distance below a horizon, and the product's name, Tramvolo,
in white block letters above it. The block in the middle of the image, where
the track meets the horizon, is one flat colour of its own, the signal
(SIGNAL: a green no other pixel has), so that a test that looks at the centre
of the screen can tell the splash from anything else there.

The letters are drawn from a 5 x 7 grid of cells per letter, each cell a
square; with the track, everything is drawn with 4 x 4 samples a pixel for
smooth edges, as the icon is. The file is a plain 24-bit BMP (no
compression, rows bottom up, each padded to 4 bytes), which the launcher
shows on every Windows release. The output depends on nothing but this
file: running it again gives the same bytes.
"""
import struct
import sys

sys.dont_write_bytecode = True  # no cache folder beside the committed files
from draw_icon import write     # noqa: E402 (this folder's: the same way of writing the file)

WIDTH, HEIGHT = 480, 270
SAMPLES = 4

TOP = (0x2F, 0x6F, 0xC8)      # the icon's blue, lighter at the top
BOTTOM = (0x14, 0x3C, 0x7D)
WHITE = (0xFF, 0xFF, 0xFF)
SIGNAL = (0x12, 0xD6, 0x5A)   # the centre's block: a green found nowhere else
SIGNAL_HALF = 12              # half its side, in pixels

# The letters of the name, 5 cells wide and 7 high ("#" a filled cell).
GLYPHS = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "m": [".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#.#.#"],
    "v": [".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
}
NAME = "Tramvolo"
CELL = 6                       # a cell's side, in pixels
NAME_TOP = 34                  # the letters' top row

HORIZON, BASE = 0.5, 0.96      # the track, in the image's height (y down)


def on_name(x, y):
    """Whether the point (pixels) is in a letter of the name."""
    advance = 6 * CELL                      # 5 cells and a gap
    width = advance * len(NAME) - CELL
    left = (WIDTH - width) / 2
    col, row = int((x - left) // CELL), int((y - NAME_TOP) // CELL)
    if x < left or y < NAME_TOP or row >= 7:
        return False
    letter, cell = divmod(col, 6)
    if letter >= len(NAME) or cell == 5:
        return False
    return GLYPHS[NAME[letter]][row][cell] == "#"


def on_track(x, y):
    """The rails and sleepers, x in the image's width and y in its height
    (both 0 to 1), drawn as the icon draws them."""
    if y < HORIZON or y > BASE:
        return False
    depth = (y - HORIZON) / (BASE - HORIZON)   # 0 at the horizon, 1 in front
    half_gauge = 0.01 + 0.14 * depth
    rail = 0.012 * (0.4 + 0.6 * depth)
    for side in (-1, 1):
        if abs(x - (0.5 + side * half_gauge)) <= rail / 2:
            return True
    for i in range(6):
        at = 0.8 ** (i * 1.6)                  # 1 for the nearest, smaller further off
        sy = HORIZON + (BASE - HORIZON) * at - 0.03
        thick = 0.03 * (0.4 + 0.6 * at)
        if abs(y - sy) <= thick / 2 and abs(x - 0.5) <= half_gauge + 0.03 * at + rail / 2:
            return True
    return False


def in_signal(px, py):
    return abs(px + 0.5 - WIDTH / 2) <= SIGNAL_HALF and abs(py + 0.5 - HEIGHT / 2) <= SIGNAL_HALF


def render():
    """Rows of (r, g, b) bytes, top row first."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(HEIGHT):
        t = (py + 0.5) / HEIGHT
        blue = [TOP[c] + (BOTTOM[c] - TOP[c]) * t for c in range(3)]
        row = bytearray()
        for px in range(WIDTH):
            if in_signal(px, py):
                row += bytes(SIGNAL)
                continue
            white = 0
            for sy in range(SAMPLES):
                y = py + (sy + 0.5) / SAMPLES
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    if on_name(x, y) or on_track(x / WIDTH, y / HEIGHT):
                        white += 1
            share = white / n
            row += bytes(round(blue[c] + (WHITE[c] - blue[c]) * share) for c in range(3))
        rows.append(bytes(row))
    return rows


def bmp(rows):
    """A 24-bit BMP: file header, BITMAPINFOHEADER, rows bottom up in BGR,
    each padded to a multiple of 4 bytes."""
    stride = (WIDTH * 3 + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for i in range(0, len(row), 3):
            r, g, b = row[i:i + 3]
            line += bytes((b, g, r))
        pixels += line + bytes(stride - len(line))
    offset = 14 + 40
    # 2835 pixels a metre: 72 dpi.
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return head + info + bytes(pixels)


def main():
    data = bmp(render())
    out = write("splash.bmp", data)
    print(f"{out}: {len(data)} bytes, {WIDTH} x {HEIGHT} px, centre {bytes(SIGNAL).hex()}")


if __name__ == "__main__":
    main()
