#!/usr/bin/env python3
"""Writes the example frames frame1.gif .. frame4.gif: 32x32 pictures of a square moving across
a four-color background. The LZW data restarts the code table every two pixels, so that the
encoding stays trivially simple and every decoder reads it the same way."""
import os
import struct

SIZE = 32
PALETTE = [(0x20, 0x30, 0x60), (0xF0, 0xC0, 0x30), (0xE0, 0x40, 0x40), (0xFF, 0xFF, 0xFF)]


def pixels(step):
    rows = []
    for y in range(SIZE):
        for x in range(SIZE):
            inside = 4 + 6 * step <= x < 12 + 6 * step and 12 <= y < 20
            rows.append(1 if inside else (3 if (x + y) % 8 == 0 else 0))
    return rows


def lzw(data, min_code_size=2):
    clear = 1 << min_code_size
    codes = []
    for i in range(0, len(data), 2):
        codes.append(clear)
        codes.extend(data[i:i + 2])
    codes.append(clear + 1)
    bits, nbits, out = 0, 0, bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += min_code_size + 1
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\0")


def gif(step):
    head = b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0x81, 0, 0)
    table = b"".join(bytes(c) for c in PALETTE)
    image = b"," + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
    return head + table + image + lzw(pixels(step)) + b";"


here = os.path.dirname(os.path.abspath(__file__))
for step in range(4):
    with open(os.path.join(here, "frame%d.gif" % (step + 1)), "wb") as f:
        f.write(gif(step))
