#!/usr/bin/env python3
"""Wall time of a whole native patcher run (setup, both passes of the patch
job, the version file) replacing N files of a game, against Info-ZIP's
`unzip -o` of the same payload over the same tree, at N, 4 N and 16 N.

    bench/patch_job.py PATCHER PATCHKIT [--files N] [--size BYTES] [--runs R]

The tree and the payload come from the kill test's generator
(tests/e2e/kill_test.py): every file replaced by a new content of the same
kind. The best of R runs of each is taken; the trees are reset between runs.
"""
import argparse
import importlib.util
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("kill_test", os.path.join(here, "..", "tests", "e2e", "kill_test.py"))
kill_test = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kill_test)


def tree(rng, count, size):
    files = {"data/d%03d/f%05d.dat" % (i % 100, i): (rng.randbytes(size), rng.randbytes(size)) for i in range(count)}
    files["game.exe"] = (b"MZ old game", b"MZ new game")
    return files


def best(runs, reset, command, **kw):
    times = []
    for _ in range(runs):
        reset()
        began = time.monotonic()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        times.append(time.monotonic() - began)
        if done.returncode not in (0, 1):
            raise SystemExit("%s ended with %d" % (command[0], done.returncode))
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("patcher")
    ap.add_argument("patchkit")
    ap.add_argument("--files", type=int, default=250)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print("| files | patcher (both passes) | unzip -o | ratio |")
    print("|---|---|---|---|")
    for factor in (1, 4, 16):
        work = tempfile.mkdtemp(prefix="patch-job-bench-")
        try:
            kill_test.make_tree = lambda rng, n=args.files * factor: tree(rng, n, args.size)
            setup = kill_test.Setup(work, args.patcher, args.patchkit, random.Random(factor))
            patcher = best(args.runs, setup.reset, [setup.patcher, "C:\\Game"], input=b"y\n",
                           cwd=os.path.dirname(setup.patcher), env=setup.env)
            payload = os.path.join(work, "payload.zip")
            # The same entries below the game's folder, for unzip.
            plain = os.path.join(work, "plain.zip")
            with zipfile.ZipFile(payload) as zin, zipfile.ZipFile(plain, "w") as zout:
                for info in zin.infolist():
                    if info.filename.startswith("game/"):
                        info2 = zipfile.ZipInfo(info.filename[len("game/"):], info.date_time)
                        info2.compress_type = info.compress_type
                        zout.writestr(info2, zin.read(info), compresslevel=1)
            unzip = best(args.runs, setup.reset, ["unzip", "-o", "-qq", plain, "-d", setup.game])
            print("| %d | %.3f s | %.3f s | %.2f |" % (args.files * factor, patcher, unzip, patcher / unzip))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
