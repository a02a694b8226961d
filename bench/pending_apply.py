#!/usr/bin/env python3
"""The cost of `patchkit pending apply` as the list grows (1x, 4x, 16x
replacing moves), in a Wine prefix whose system.reg is small and in one of
a real prefix's size (about 2 MB): each operation is taken off the list,
and the hive written and synced, before the next one runs.

    pending_apply.py BUILD_DIR [BASE]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def prefix_with(root, game, n, filler_keys):
    os.makedirs(game)
    strings = []
    for i in range(n):
        target = os.path.join(game, "f%d.dat" % i)
        with open(target, "w") as f:
            f.write("old")
        with open(target + ".new", "w") as f:
            f.write("new")
        nt = lambda p: "\\??\\Z:" + p.replace("/", "\\")
        strings += [nt(target + ".new"), "!" + nt(target)]
    data = ("\0".join(strings) + "\0\0").encode("utf-16-le")
    lines = ["WINE REGISTRY Version 2", ";; All keys relative to \\\\Machine", "", "#arch=win32", ""]
    for k in range(filler_keys):
        lines += ["[Software\\\\Filler\\\\Key%d] 1700000000" % k, '"Value"="%s"' % ("x" * 200), ""]
    lines += ["[System\\\\CurrentControlSet\\\\Control\\\\Session Manager] 1700000000",
              '"PendingFileRenameOperations"=hex(7):' + ",".join("%02x" % b for b in data), ""]
    with open(os.path.join(root, "system.reg"), "w") as f:
        f.write("\n".join(lines))


def main():
    patchkit = os.path.join(os.path.abspath(sys.argv[1]), "tools", "patchkit", "patchkit")
    base = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    for filler in (0, 8000):
        for n in (base, base * 4, base * 16):
            work = tempfile.mkdtemp(prefix="pending-apply-")
            try:
                root, game = os.path.join(work, "prefix"), os.path.join(work, "game")
                os.makedirs(root)
                prefix_with(root, game, n, filler)
                size = os.path.getsize(os.path.join(root, "system.reg"))
                env = dict(os.environ, WINEPREFIX=root)
                start = time.monotonic()
                out = subprocess.run([patchkit, "pending", "apply"], env=env, capture_output=True, text=True)
                took = time.monotonic() - start
                new = sum(open(os.path.join(game, "f%d.dat" % i)).read() == "new" for i in range(n))
                print("hive %8d bytes, %5d operations: %7.3f s (%.2f ms each), %d replaced; %s" %
                      (size, n, took, took * 1000 / n, new, out.stdout.strip()))
            finally:
                shutil.rmtree(work)


if __name__ == "__main__":
    main()
