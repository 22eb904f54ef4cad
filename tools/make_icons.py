#!/usr/bin/env python3
"""Draws the web client's app icons (public/icons/*.png): a tree on the accent colour.

Run once after changing the drawing; the PNG files are committed. Needs only the standard library.
"""
import pathlib
import struct
import zlib

ACCENT = (0x0E, 0x7C, 0x86)
LEAF = (0xE3, 0xF0, 0xEE)
TRUNK = (0xF6, 0xF4, 0xEE)
SUPERSAMPLE = 3

# Shapes in a unit square, drawn in order; the last one that covers a point gives its colour.
def colour_at(x, y):
    # rounded square background (corner radius 0.22)
    r = 0.22
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    colour = ACCENT
    if 0.455 <= x <= 0.545 and 0.5 <= y <= 0.82:
        colour = TRUNK
    for (ox, oy, rad) in ((0.5, 0.36, 0.2), (0.36, 0.48, 0.14), (0.64, 0.48, 0.14)):
        if (x - ox) ** 2 + (y - oy) ** 2 <= rad * rad:
            colour = LEAF
    return colour


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is None:
                        continue
                    acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], 255 * acc[3] // (n * n)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main():
    out = pathlib.Path(__file__).resolve().parent.parent / "public" / "icons"
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("apple-touch-icon.png", 180), ("icon-192.png", 192), ("icon-512.png", 512)):
        (out / name).write_bytes(png(size, render(size)))
        print(f"wrote {out / name} ({size}x{size})")


if __name__ == "__main__":
    main()
