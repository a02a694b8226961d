#!/usr/bin/env python3
"""Deflate compressors for a patch's payload, side by side on whole trees.

For each tree: the summed compressed size of every file and the time taken,
by zlib at level 9 (raw deflate, the largest window and memory level), by
libdeflate at level 12, and by Info-ZIP `zip -9` (its archive's compressed
sizes, read back with zipfile). Sizes are the deflate data only, so the
three are compared on the same bytes.

usage: compressors.py TREE [TREE ...]
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib


def files_of(tree):
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def load_libdeflate():
    name = ctypes.util.find_library("deflate") or "libdeflate.so.0"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        return None
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_deflate_compress.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_deflate_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    return lib


def zlib9(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    return len(c.compress(data) + c.flush())


def libdeflate_level(lib, level):
    comp = lib.libdeflate_alloc_compressor(level)
    def run(data):
        bound = lib.libdeflate_deflate_compress_bound(comp, len(data))
        out = ctypes.create_string_buffer(bound)
        n = lib.libdeflate_deflate_compress(comp, data, len(data), out, bound)
        return n
    return run


def measure(tree, name, fn):
    total_in = total_out = 0
    start = time.perf_counter()
    for path in files_of(tree):
        with open(path, "rb") as f:
            data = f.read()
        total_in += len(data)
        # A deflated entry larger than its data is stored instead.
        total_out += min(fn(data), len(data)) if data else 0
    return name, total_in, total_out, time.perf_counter() - start


def measure_zip(tree):
    with tempfile.TemporaryDirectory() as tmp:
        archive = os.path.join(tmp, "t.zip")
        start = time.perf_counter()
        # The same regular files as the others, named on zip's standard input.
        names = "\n".join(os.path.relpath(p, tree) for p in files_of(tree)).encode()
        subprocess.run(["zip", "-q", "-9", "-X", "-@", archive], cwd=tree, input=names, check=True)
        took = time.perf_counter() - start
        with zipfile.ZipFile(archive) as z:
            infos = [i for i in z.infolist() if not i.is_dir()]
            return ("zip -9", sum(i.file_size for i in infos), sum(i.compress_size for i in infos), took)


def main():
    lib = load_libdeflate()
    for tree in sys.argv[1:]:
        rows = [measure(tree, "zlib 9", zlib9)]
        if lib:
            rows.append(measure(tree, "libdeflate 12", libdeflate_level(lib, 12)))
        rows.append(measure_zip(tree))
        base = rows[0]
        count = sum(1 for _ in files_of(tree))
        print(f"\n{tree}: {count} files, {base[1]:,} bytes")
        print(f"| compressor | compressed bytes | vs zlib 9 | ratio | seconds | vs zlib 9 |")
        print(f"|---|---|---|---|---|---|")
        for name, size_in, size_out, took in rows:
            print(f"| {name} | {size_out:,} | {size_out / base[2]:.4f} | {size_out / max(size_in, 1):.4f} "
                  f"| {took:.2f} | {took / base[3]:.2f} |")


if __name__ == "__main__":
    main()
