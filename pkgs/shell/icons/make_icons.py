#!/usr/bin/env python3
"""Draws the product's images: the page's app icon and the three tray images.

A rounded square with a "V" mark; the tray's "on" image is coloured, "off"
grey. Pure Python (zlib only) so it runs anywhere: python3 make_icons.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UI_ASSETS = os.path.join(HERE, "..", "..", "..", "ui", "src", "assets")


def png(path, size, pixel):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x / size, y / size))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5


def inside_rounded_square(x, y, margin, radius):
    lo, hi = margin, 1 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_v_mark(x, y, width):
    return (distance_to_segment(x, y, 0.28, 0.30, 0.5, 0.74) < width or
            distance_to_segment(x, y, 0.72, 0.30, 0.5, 0.74) < width)


def icon(top, bottom, mark):
    def pixel(x, y):
        if not inside_rounded_square(x, y, 0.06, 0.2):
            return (0, 0, 0, 0)
        if on_v_mark(x, y, 0.065):
            return mark
        mix = lambda a, b: int(a + (b - a) * y)
        return (mix(top[0], bottom[0]), mix(top[1], bottom[1]), mix(top[2], bottom[2]), 255)
    return pixel


TEAL = ((0x3c, 0xc0, 0xe0), (0x00, 0x7d, 0x9f))
GREY = ((0x8a, 0x8a, 0x8a), (0x55, 0x55, 0x55))
WHITE = (255, 255, 255, 255)

if __name__ == "__main__":
    png(os.path.join(UI_ASSETS, "appicon.png"), 256, icon(*TEAL, WHITE))
    png(os.path.join(HERE, "tray_start.png"), 512, icon(*TEAL, WHITE))
    png(os.path.join(HERE, "tray_on.png"), 902, icon(*TEAL, WHITE))
    png(os.path.join(HERE, "tray_off.png"), 902, icon(*GREY, (230, 230, 230, 255)))
