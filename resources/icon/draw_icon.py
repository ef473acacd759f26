#!/usr/bin/python3
"""Draws the application icon, resources/icon/app.ico, with Python alone.

    resources/icon/draw_icon.py [OUT.ico]      (default: app.ico beside this file)

A rounded square in the product's blue with a white rail track running into
the distance: two rails meeting towards the horizon, and sleepers across
them. Each size is drawn from the same shapes (not scaled from the largest),
with 4 x 4 samples a pixel for smooth edges; the small sizes get thicker lines
so that the track stays visible at 16 px.

The .ico holds 16, 32 and 48 px images as 32-bit bitmaps with an alpha
channel (what every shell reads) and the 256 px one as PNG (the large icon
form, which stays small that way). The output depends on nothing but this
file: running it again gives the same bytes.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SAMPLES = 4

TOP = (0x2F, 0x6F, 0xC8)     # the square's blue, lighter at the top
BOTTOM = (0x14, 0x3C, 0x7D)
TRACK = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, radius):
    """x, y in the unit square; a square with rounded corners fills it."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_track(x, y, size):
    """The rails and sleepers, in the unit square (y down)."""
    horizon, base = 0.22, 0.86
    if y < horizon or y > base:
        return False
    depth = (y - horizon) / (base - horizon)        # 0 at the horizon, 1 in front
    half_gauge = 0.05 + 0.25 * depth
    rail = (0.035 if size >= 48 else 0.07 if size >= 32 else 0.1) * (0.4 + 0.6 * depth)
    for side in (-1, 1):
        if abs(x - (0.5 + side * half_gauge)) <= rail / 2:
            return True
    # Sleepers at distances that shrink towards the horizon.
    count = 4 if size >= 32 else 3
    for i in range(count):
        at = 0.82 ** (i * 2.2)  # 1 for the nearest, smaller further off
        sy = horizon + (base - horizon) * at - 0.04
        thick = (0.045 if size >= 48 else 0.08) * (0.5 + 0.5 * at)
        if abs(y - sy) <= thick / 2 and abs(x - 0.5) <= half_gauge + 0.06 * at + rail / 2:
            return True
    return False


def render(size):
    """Rows of (r, g, b, a) bytes, top row first."""
    radius = 0.18
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            square = track = 0
            for sy in range(SAMPLES):
                y = (py * SAMPLES + sy + 0.5) * step
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    if inside_rounded_square(x, y, radius):
                        square += 1
                        if on_track(x, y, size):
                            track += 1
            n = SAMPLES * SAMPLES
            if square == 0:
                row += bytes(4)
                continue
            t = (py + 0.5) / size
            blue = [TOP[c] + (BOTTOM[c] - TOP[c]) * t for c in range(3)]
            share = track / square
            colour = [round(blue[c] + (TRACK[c] - blue[c]) * share) for c in range(3)]
            row += bytes(colour + [round(255 * square / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap(size, rows):
    """A 32-bit DIB as an icon holds it: the height doubled (colour + mask),
    rows bottom up in BGRA, then the 1-bit AND mask (set where transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            colour += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for px in range(size):
            if row[px * 4 + 3] == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def icon():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size >= 256 else bitmap(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        # 0 in the directory stands for 256.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def write(default_name, data):
    """Writes DATA to the file the command line names, or to DEFAULT_NAME
    beside this file, whole or not at all; the file's name."""
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                             default_name)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)
    return out


def main():
    data = icon()
    out = write("app.ico", data)
    print(f"{out}: {len(data)} bytes, {', '.join(str(s) for s in SIZES)} px")


if __name__ == "__main__":
    main()
