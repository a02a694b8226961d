#!/usr/bin/env python3
"""Draws the patcher's icon: a dark box holding a white page whose lower half
is a green bar, at 16 and 32 pixels, written as a Windows .ico with 32-bit
images. Run it again after a change and commit patcher.ico with it."""
import os
import struct


def pixel(size, x, y):
    """The icon's colour (B, G, R, A) at x, y, y counted from the top."""
    u, v = x / size, y / size
    if not (0.06 <= u < 0.94 and 0.06 <= v < 0.94):
        return (0, 0, 0, 0)
    if not (0.12 <= u < 0.88 and 0.12 <= v < 0.88):
        return (0x40, 0x30, 0x20, 255)          # dark frame
    if 0.56 <= v < 0.78 and 0.20 <= u < 0.80:
        if u < 0.58:
            return (0x00, 0xFF, 0x00, 255)      # the bar's filled part
        return (0xFF, 0xFF, 0xFF, 255)
    if 0.22 <= v < 0.46 and 0.30 <= u < 0.70 and abs(u - 0.5) < (v - 0.22) * 0.9:
        return (0x20, 0x20, 0x20, 255)          # an arrow pointing down
    return (0xC0, 0xC0, 0xC0, 255)


def image(size):
    rows = []
    for y in reversed(range(size)):             # bottom-up, as in a DIB
        rows.append(b"".join(bytes(pixel(size, x, y)) for x in range(size)))
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)               # alpha does the masking
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def main():
    sizes = [16, 32]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "patcher.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
