#!/usr/bin/env python3
"""A file pair of any size and the delta between them, written directly in
the delta format (docs/delta.md), for files larger than patchkit delta make
takes within its 1 GiB: OLD is pseudo-random, NEW is OLD with one byte in
every 4 KiB changed, and the delta takes each MiB from OLD with that
difference (one operation a MiB, 64 a block).

    bench/delta_big.py OLD NEW DELTA MIB
"""
import random
import struct
import sys
import zlib

MIB = 1 << 20
STEP = 4096


def number(v):
    if v < 240:
        return bytes([v])
    if v < 2288:
        v -= 240
        return bytes([0xF0 + v // 256, v % 256])
    v -= 2288
    n = max(2, (v.bit_length() + 7) // 8)
    return bytes([0xF6 + n]) + v.to_bytes(n, "little")


def main():
    old_path, new_path, delta_path, mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    rng = random.Random(mib)
    old_crc = new_crc = 0
    blocks = []
    ops = []
    with open(old_path, "wb") as old, open(new_path, "wb") as new:
        for i in range(mib):
            piece = rng.randbytes(MIB)
            old.write(piece)
            old_crc = zlib.crc32(piece, old_crc)
            changed = bytearray(piece)
            same, counts, lits = bytearray(), bytearray(), bytearray()
            for at in range(STEP - 1, MIB, STEP):
                d = rng.randrange(1, 256)
                changed[at] = (changed[at] + d) % 256
                same += number(STEP - 1)
                counts += number(1)
                lits.append(d)
            new.write(changed)
            new_crc = zlib.crc32(changed, new_crc)
            ops.append((same, counts, lits))
            if len(ops) == 64 or i == mib - 1:
                ctrl = b"".join(number(0) + number(MIB) + number(0) for _ in ops)
                s = b"".join(o[0] for o in ops)
                c = b"".join(o[1] for o in ops)
                l = b"".join(o[2] for o in ops)
                blocks.append(number(len(ops)) + number(len(ctrl)) + number(len(s)) + number(len(c)) +
                              number(len(l)) + number(0) + ctrl + s + c + l)
                ops = []
    size = mib * MIB
    with open(delta_path, "wb") as out:
        out.write(b"DLT1" + struct.pack("<IQIIQ", 0, size, old_crc, new_crc, size))
        for b in blocks:
            out.write(b)


main()
