#!/usr/bin/env python3
"""Wall time of a whole native patcher run over a patch of N small changed
files, each shipped as a delta (one filecopy copy per file, as patchkit make
writes them), at N, 4 N and 16 N; with --vs, against a second patcher of the
same patch, side by side (runs taking turns A B A B, medians and the ratio
pair by pair).

    bench/delta_copies.py PATCHER PATCHKIT [--vs OTHER_PATCHER | --against-whole] [--files N] [--runs R]

--against-whole runs the same PATCHER on a patch of the same trees made with
--whole (every file a whole-file entry under one recursive copy) as B.

The trees are laid out here: N files of 4 KiB of random bytes, each changed in
a few bytes, so that every file ships as a delta. The patch is made once by
PATCHKIT (its deltas, its script) and bound to each patcher; every run starts
from a fresh copy of the old game.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import statistics
import tempfile
import time


def lay_out(work, count, rng):
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    for i in range(count):
        name = os.path.join("data", "d%02d" % (i % 40), "f%05d.dat" % i)
        body = bytearray(rng.randbytes(4096))
        for d in (old, new):
            os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
        open(os.path.join(old, name), "wb").write(body)
        for at in range(100, len(body), 1000):
            body[at] ^= 0x5A
        open(os.path.join(new, name), "wb").write(body)
    for d, v, exe in ((old, "1.0", b"MZ old game"), (new, "1.1", b"MZ new game")):
        open(os.path.join(d, "omra.inf"), "wb").write(b"[Corvexa]\r\nVersion=" + v.encode() + b"\r\n")
        open(os.path.join(d, "game.exe"), "wb").write(exe)
    return old, new


def payload_of(patch):
    data = open(patch, "rb").read()
    return data[int.from_bytes(data[12:16], "little"):]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("patcher")
    ap.add_argument("patchkit")
    ap.add_argument("--vs", help="a second patcher, run side by side with the same patch")
    ap.add_argument("--against-whole", action="store_true", help="B: the same patcher, a --whole patch")
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(28)
    for factor in (1, 4, 16):
        count = args.files * factor
        work = tempfile.mkdtemp(prefix="delta-copies-bench-")
        try:
            old, new = lay_out(work, count, rng)
            payloads = []
            for kind in ["--delta"] + (["--whole"] if args.against_whole else []):
                patch = os.path.join(work, "made" + kind)
                done = subprocess.run([args.patchkit, "make", old, new, "-o", patch, "--exe", "game.exe", "--no-verify",
                                       kind], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if done.returncode != 0:
                    raise SystemExit("patchkit make failed:\n" + done.stdout)
                payloads.append(os.path.join(work, "payload%s.zip" % kind))
                open(payloads[-1], "wb").write(payload_of(patch))
            pristine = os.path.join(work, "pristine")
            shutil.copytree(old, os.path.join(pristine, "drive_c", "Game"))
            commands = []
            runs = [(args.patcher, payloads[0])]
            if args.vs:
                runs.append((args.vs, payloads[0]))
            elif args.against_whole:
                runs.append((args.patcher, payloads[1]))
            for i, (patcher, payload) in enumerate(runs):
                bound = os.path.join(work, "p%d" % i, "patch")
                os.makedirs(os.path.dirname(bound))
                subprocess.run([args.patchkit, "bind", patcher, payload, "-o", bound, "--force"], check=True,
                               stdout=subprocess.DEVNULL)
                prefix = os.path.join(work, "prefix%d" % i)
                commands.append("rm -rf %s && cp -a %s %s && printf 'y\\n' | WINEPREFIX=%s %s 'C:\\Game' "
                                "> /dev/null 2>&1; test $? -eq 1" % (prefix, pristine, prefix, prefix, bound))
            # A run must patch the game: check once before timing.
            subprocess.run(["sh", "-c", commands[0]], check=True)
            if open(os.path.join(work, "prefix0", "drive_c", "Game", "data", "d00", "f00000.dat"), "rb").read() != \
                    open(os.path.join(new, "data", "d00", "f00000.dat"), "rb").read():
                raise SystemExit("the patcher did not patch the game")
            print("## %d delta files" % count, flush=True)
            report(commands, args.runs)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def report(commands, runs):
    """Each command's wall time over RUNS turns (A B A B ...), medians, and
    with two commands the median of the ratios pair by pair: a noisy
    machine slows both sides of a pair alike."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            began = time.monotonic()
            subprocess.run(["sh", "-c", command], check=False, timeout=900)
            times[i].append(time.monotonic() - began)
    for name, t in zip("AB", times):
        print("%s: median %.3f s (min %.3f, max %.3f)" % (name, statistics.median(t), min(t), max(t)), flush=True)
    if len(commands) > 1:
        ratios = [a / b for a, b in zip(times[0], times[1])]
        print("A/B: %.3f pair by pair (%.3f to %.3f)" % (statistics.median(ratios), min(ratios), max(ratios)),
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
