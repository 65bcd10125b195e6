#!/usr/bin/env python3
"""Writes the sample program's icon: one 32×32 image of 32-bit pixels, the top-left quarter red
and the rest blue. With --no-alpha every alpha byte is 0, as in icons made without an alpha
channel.  Usage: make_icon.py OUT.ico [--no-alpha]"""
import struct
import sys

out = sys.argv[1]
alpha = 0 if "--no-alpha" in sys.argv[2:] else 255
size = 32
pixels = bytearray()
for row in range(size - 1, -1, -1):  # bottom-up, as icon bitmaps are stored
    for col in range(size):
        red = row < size // 2 and col < size // 2
        pixels += bytes((0, 0, 255, alpha) if red else (255, 0, 0, alpha))  # B, G, R, A
mask = bytes(size * 4)  # the AND mask: 32 bits a row, all shown
header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
image = header + pixels + mask
icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16) + image
with open(out, "wb") as f:
    f.write(icon)
