#!/usr/bin/env python3
"""Makes the archive engine's real-tool fixtures in OUT_DIR.

Archives written by Info-ZIP zip, Python's zipfile, 7z and bsdtar from one
tree of files, ZIP wrappers around raw deflate streams from zlib with every
strategy, and for each archive the tree that Info-ZIP unzip extracts from it.
manifest.txt lists one archive per line: NAME EXPECTED_STATUS TREE, where
TREE is the folder under expected/ (or - when nothing is compared) and the
status is the run status that the engine must return.

Usage: make_fixtures.py OUT_DIR
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

OUT = os.path.abspath(sys.argv[1])
SRC = os.path.join(OUT, "src")
ARCH = os.path.join(OUT, "archives")
EXP = os.path.join(OUT, "expected")
manifest = []


def run(args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def mixed_bytes(rng, n):
    """Text-like runs, random runs and repeats: every block type and long matches."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9))) for _ in range(700)]
    out = bytearray()
    while len(out) < n:
        kind = rng.random()
        if kind < 0.6:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(20, 400)))
        elif kind < 0.8:
            out += bytes(rng.getrandbits(8) for _ in range(rng.randint(10, 3000)))
        elif kind < 0.9:
            out += bytes([rng.getrandbits(8)]) * rng.randint(3, 2000)
        elif len(out) > 40000:
            start = len(out) - rng.randint(1, 32768)
            out += out[start:start + rng.randint(3, 5000)]
    return bytes(out[:n])


def make_tree():
    rng = random.Random(20261218)
    os.makedirs(os.path.join(SRC, "data", "sub", "deeper"))
    os.makedirs(os.path.join(SRC, "empty dir"))
    sizes = [0, 1, 32767, 32768, 32769, 65536, 327680, 327681]
    for s in sizes:
        with open(os.path.join(SRC, "data", "size_%d.bin" % s), "wb") as f:
            f.write(mixed_bytes(rng, s))
    with open(os.path.join(SRC, "data", "sub", "random.bin"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(70000)))
    with open(os.path.join(SRC, "data", "sub", "deeper", "big.dat"), "wb") as f:
        f.write(mixed_bytes(rng, 3 * 1024 * 1024 + 12345))
    with open(os.path.join(SRC, "data", "sub", "zeros.dat"), "wb") as f:
        f.write(bytes(1 << 20))
    with open(os.path.join(SRC, "readme.txt"), "wb") as f:
        f.write(b"Top-level file\r\n" * 100)
    with open(os.path.join(SRC, "empty.txt"), "wb") as f:
        pass
    # Fixed times, so that every tool stores the same DOS time.
    for root, dirs, files in os.walk(SRC):
        for n in dirs + files:
            os.utime(os.path.join(root, n), (1700000000, 1700000000))


def expect(name, status=0, compare=True):
    tree = "-"
    if compare:
        tree = name.replace(".zip", "")
        dest = os.path.join(EXP, tree)
        os.makedirs(dest)
        run(["unzip", "-qq", "-o", os.path.join(ARCH, name), "-d", dest])
    manifest.append("%s %d %s" % (name, status, tree))


def zip_entries(arc, compress_type, level=None):
    with zipfile.ZipFile(arc, "w", compression=compress_type, compresslevel=level) as z:
        for root, dirs, files in sorted(os.walk(SRC)):
            rel = os.path.relpath(root, SRC)
            for d in sorted(dirs):
                z.write(os.path.join(root, d), os.path.join(rel, d) if rel != "." else d)
            for f in sorted(files):
                z.write(os.path.join(root, f), os.path.join(rel, f) if rel != "." else f)


def raw_zip(path, name, data, stream):
    """A one-entry ZIP whose entry data is the given raw deflate stream."""
    crc = zlib.crc32(data) & 0xFFFFFFFF
    nm = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x5821, crc, len(stream), len(data), len(nm), 0) + nm
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x5821, crc, len(stream), len(data),
                          len(nm), 0, 0, 0, 0, 0, 0) + nm
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(stream), 0)
    with open(path, "wb") as f:
        f.write(local + stream + central + end)


def raw_streams():
    rng = random.Random(7)
    data = mixed_bytes(rng, 700000) + bytes(rng.getrandbits(8) for _ in range(50000)) + b"z" * 70000
    strategies = [("default", zlib.Z_DEFAULT_STRATEGY), ("filtered", zlib.Z_FILTERED),
                  ("huffman", zlib.Z_HUFFMAN_ONLY), ("rle", zlib.Z_RLE), ("fixed", zlib.Z_FIXED)]
    for label, strategy in strategies:
        for level in (1, 6, 9):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
            stream = c.compress(data) + c.flush()
            name = "raw-%s-%d.zip" % (label, level)
            raw_zip(os.path.join(ARCH, name), "stream.bin", data, stream)
            expect(name)
    # Stored blocks only (level 0), and a stream flushed into many small blocks.
    c = zlib.compressobj(0, zlib.DEFLATED, -15)
    raw_zip(os.path.join(ARCH, "raw-stored-blocks.zip"), "stream.bin", data, c.compress(data) + c.flush())
    expect("raw-stored-blocks.zip")
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    parts = []
    for i in range(0, len(data), 5000):
        parts.append(c.compress(data[i:i + 5000]))
        parts.append(c.flush(zlib.Z_SYNC_FLUSH if (i // 5000) % 2 else zlib.Z_FULL_FLUSH))
    parts.append(c.flush())
    raw_zip(os.path.join(ARCH, "raw-flushed.zip"), "stream.bin", data, b"".join(parts))
    expect("raw-flushed.zip")


def local_record(name, data, method=0, packed=None, flags=0, extra=b"", sizes=None):
    """A local header and its data; sizes=(compressed, uncompressed) overrides."""
    nm = name.encode()
    packed = data if packed is None else packed
    csize, usize = sizes if sizes else (len(packed), len(data))
    crc = zlib.crc32(data) & 0xFFFFFFFF
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0x5821, 0x5A21, crc, csize, usize, len(nm),
                       len(extra)) + nm + extra + packed


def central_record(name, data, offset, method=0, packed=None, sizes=None):
    nm = name.encode()
    packed = data if packed is None else packed
    csize, usize = sizes if sizes else (len(packed), len(data))
    crc = zlib.crc32(data) & 0xFFFFFFFF
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0x5821, 0x5A21, crc, csize, usize,
                       len(nm), 0, 0, 0, 0, 0, offset) + nm


def crafted_zip(path, locals_, centrals):
    """Local records (bytes) in order, then central records built from (record, offset) pairs."""
    body = b"".join(locals_)
    cd = b"".join(centrals)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(centrals), len(centrals), len(cd), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + cd + end)


def listed_names(path):
    """The entry names that unzip -l and 7z l show."""
    unzip = subprocess.run(["unzip", "-Z1", path], check=False, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL).stdout.decode().split()
    seven = subprocess.run(["7z", "l", "-ba", "-slt", path], check=False, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL).stdout.decode()
    sevens = [line[7:] for line in seven.splitlines() if line.startswith("Path = ")]
    return sorted(unzip), sorted(sevens)


def hostile_archives():
    """Archives whose listing and records disagree, and Zip64."""
    # A deflated entry whose declared data also covers a whole local record
    # of a second entry: unzip and 7z list one entry (and extract one).
    cover = b"a harmless file\r\n" * 20
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = c.compress(cover) + c.flush()
    hidden = local_record("hidden.dll", b"planted")
    packed = stream + hidden
    path = os.path.join(ARCH, "hidden-entry.zip")
    crafted_zip(path, [local_record("cover.txt", cover, 8, packed)],
                [central_record("cover.txt", cover, 0, 8, packed)])
    assert listed_names(path) == (["cover.txt"], ["cover.txt"]), listed_names(path)
    expect("hidden-entry.zip", 4, False)
    # The local header names another file than the central directory.
    body = b"the bytes\r\n"
    path = os.path.join(ARCH, "renamed-local.zip")
    crafted_zip(path, [local_record("evil.dll", body)], [central_record("good.txt", body, 0)])
    # unzip lists (and extracts) the central name, 7z the local one.
    assert listed_names(path) == (["good.txt"], ["evil.dll"]), listed_names(path)
    expect("renamed-local.zip", 0, False)
    # Zip64: Python writes the sizes into a Zip64 extra field when asked to.
    path = os.path.join(ARCH, "zip64.zip")
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("big.txt", "w", force_zip64=True) as f:
            f.write(cover)
        z.writestr("small.txt", "small")
    assert listed_names(path) == (["big.txt", "small.txt"],) * 2, listed_names(path)
    expect("zip64.zip", 6, False)


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(ARCH)
    os.makedirs(EXP)
    make_tree()
    for level in range(10):
        name = "infozip-%d.zip" % level
        run(["zip", "-q", "-r", "-X", "-%d" % level, os.path.join(ARCH, name), "."], cwd=SRC)
        expect(name)
    zip_entries(os.path.join(ARCH, "python-stored.zip"), zipfile.ZIP_STORED)
    expect("python-stored.zip")
    for level in (1, 6, 9):
        name = "python-deflated-%d.zip" % level
        zip_entries(os.path.join(ARCH, name), zipfile.ZIP_DEFLATED, level)
        expect(name)
    for level in (0, 1, 5, 9):
        name = "7z-%d.zip" % level
        run(["7z", "a", "-tzip", "-mx=%d" % level, os.path.join(ARCH, name), "."], cwd=SRC)
        expect(name)
    # bsdtar streams its entries: sizes and CRC follow the data (bit 3).
    run(["bsdtar", "-a", "-cf", os.path.join(ARCH, "bsdtar.zip"), "."], cwd=SRC)
    expect("bsdtar.zip", 6, False)
    run(["bsdtar", "--options", "zip:compression=store", "-a", "-cf", os.path.join(ARCH, "bsdtar-store.zip"), "."],
        cwd=SRC)
    expect("bsdtar-store.zip", 6, False)
    raw_streams()

    # What the engine refuses by design.
    with open(os.path.join(SRC, "readme.txt"), "rb") as f:
        readme = f.read()
    # Written to a pipe, zip cannot seek back: the sizes follow the data.
    piped = subprocess.run(["zip", "-q", "-", "readme.txt"], cwd=SRC, check=True, stdout=subprocess.PIPE).stdout
    with open(os.path.join(ARCH, "descriptor.zip"), "wb") as out:
        out.write(piped)
    expect("descriptor.zip", 6, False)
    run(["zip", "-q", "-P", "secret", os.path.join(ARCH, "encrypted.zip"), "readme.txt"], cwd=SRC)
    expect("encrypted.zip", 6, False)
    with zipfile.ZipFile(os.path.join(ARCH, "bzip2.zip"), "w", compression=zipfile.ZIP_BZIP2) as z:
        z.writestr("readme.txt", readme)
    expect("bzip2.zip", 6, False)
    with zipfile.ZipFile(os.path.join(ARCH, "lzma.zip"), "w", compression=zipfile.ZIP_LZMA) as z:
        z.writestr("readme.txt", readme)
    expect("lzma.zip", 6, False)
    run(["7z", "a", "-tzip", "-mm=Deflate64", os.path.join(ARCH, "deflate64.zip"), "readme.txt"], cwd=SRC)
    expect("deflate64.zip", 6, False)
    hostile_archives()

    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


main()
