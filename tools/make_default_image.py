#!/usr/bin/python3
"""Writes the picture a fresh installation's images folder starts with: a house at dusk, a quiet
backdrop for a layout page. The file name is the one stored dashboards name.

PNG, written with the standard library only:
    /usr/bin/python3 tools/make_default_image.py
"""

import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "images",
                   "Screenshot 2026-08-29 at 10.00.39AM.png")
WIDTH, HEIGHT = 960, 600
HORIZON = 430


def mix(a, b, t):
    return tuple(int(a[k] + (b[k] - a[k]) * t) for k in range(3))


def inside_roof(x, y):
    # a triangle from (300, 250) to (660, 250) with its peak at (480, 150)
    if y < 150 or y > 250:
        return False
    half = (y - 150) * 180 / 100
    return 480 - half <= x <= 480 + half


def pixel(x, y):
    if y < HORIZON:
        colour = mix((24, 32, 72), (236, 150, 96), y / HORIZON)
        dx, dy = x - 850, y - 300
        if dx * dx + dy * dy < 45 * 45:
            colour = (255, 214, 140)
    else:
        colour = mix((40, 70, 40), (20, 36, 22), (y - HORIZON) / (HEIGHT - HORIZON))
    if inside_roof(x, y):
        colour = (70, 30, 30)
    elif 320 <= x < 640 and 250 <= y < HORIZON:
        colour = (200, 190, 170)
        if (360 <= x < 440 or 520 <= x < 600) and 290 <= y < 350:
            colour = (255, 210, 120)  # lit windows
        if 455 <= x < 505 and 360 <= y < HORIZON:
            colour = (90, 60, 40)
    elif 660 <= x < 820 and 320 <= y < HORIZON:
        colour = (160, 160, 156)
        if 680 <= x < 800 and 345 <= y < HORIZON:
            colour = (225, 225, 225)
    return colour


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def build():
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)  # no filter
        for x in range(WIDTH):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


if __name__ == "__main__":
    data = build()
    with open(OUT, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (os.path.normpath(OUT), len(data)))
