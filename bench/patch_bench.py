#!/usr/bin/env python3
"""The game and patch of bench/patch_bench.sh, made from this machine's files.

    patch_bench.py make WORK FILES...   for each count, WORK/sFILES/ with the
                                         old game in a scratch prefix and the
                                         patch's archive
    patch_bench.py median NUMBER...     the median

The choice is deterministic: every regular file below /usr/lib, /usr/share
and /usr/include whose path is plain ASCII and distinct when case is folded,
ordered by a digest of its path. The largest count takes small files (at
most 128 KiB) and fills up to 1 GiB with larger ones (up to 48 MiB); a
smaller count takes every 4th or 16th of them, so each scale has the same
mix. The patch replaces every file: the old game holds each file's first
half. The archive is game/... plus the patch's scripts, made by Info-ZIP zip
at level 6 as a patch author would make it.
"""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kill_test import script  # noqa: E402  (the smallest complete patch script)

ROOTS = ["/usr/lib", "/usr/share", "/usr/include"]
FULL_FILES = 20000
FULL_BYTES = 1 << 30
SMALL_MAX = 128 * 1024
LARGE_MAX = 48 * 1024 * 1024
PLAIN = re.compile(r"^[A-Za-z0-9._+-]+$")
GAME_KEY = "Patch Bench\\Game"


def candidates():
    seen = set()
    for root in ROOTS:
        for d, dirs, names in os.walk(root):
            dirs[:] = sorted(x for x in dirs if PLAIN.match(x) and not os.path.islink(os.path.join(d, x)))
            for n in sorted(names):
                p = os.path.join(d, n)
                rel = p[1:]
                if not PLAIN.match(n) or len(rel) > 180 or os.path.islink(p) or not os.path.isfile(p):
                    continue
                if not os.access(p, os.R_OK):
                    continue
                size = os.path.getsize(p)
                folded = rel.lower()
                if size == 0 or folded in seen:
                    continue
                seen.add(folded)
                yield hashlib.sha1(rel.encode()).hexdigest(), rel, size


def choose():
    pool = sorted(candidates())
    small = [c for c in pool if c[2] <= SMALL_MAX]
    large = [c for c in pool if SMALL_MAX < c[2] <= LARGE_MAX]
    mean_small = sum(c[2] for c in small) / len(small)
    chosen, total = [], 0
    # Large files until the small ones' share makes up the rest of the gigabyte.
    for c in large:
        if total + (FULL_FILES - len(chosen)) * mean_small >= FULL_BYTES:
            break
        chosen.append(c)
        total += c[2]
    chosen += small[:FULL_FILES - len(chosen)]
    # A file whose name folds like another's folder would collide on a
    # case-insensitive target: the first in digest order stays.
    chosen.sort()
    files, dirs, result = set(), set(), []
    for c in chosen:
        parts = c[1].lower().split("/")
        parents = {"/".join(parts[:i]) for i in range(1, len(parts))}
        if parts and ("/".join(parts) in dirs or parents & files):
            continue
        files.add("/".join(parts))
        dirs |= parents
        result.append(c)
    return result


def make(work, counts):
    chosen = choose()
    for count in counts:
        step = max(1, len(chosen) // count)
        files = chosen[::step][:count]
        out = os.path.join(work, "s%d" % count)
        shutil.rmtree(out, ignore_errors=True)
        prefix = os.path.join(out, "pristine")
        game = os.path.join(prefix, "drive_c", "Game")
        stage = os.path.join(out, "stage")
        for _, rel, size in files:
            src = "/" + rel
            for base, data_size in ((game, size // 2), (os.path.join(stage, "game"), None)):
                dst = os.path.join(base, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                if data_size is None:
                    os.symlink(src, dst)
                else:
                    with open(src, "rb") as i, open(dst, "wb") as o:
                        o.write(i.read(data_size))
        with open(os.path.join(game, "game.exe"), "wb") as f:
            f.write(b"MZ the old game")
        os.makedirs(os.path.join(stage, "game"), exist_ok=True)
        with open(os.path.join(stage, "game", "game.exe"), "wb") as f:
            f.write(b"MZ the new game")
        with open(os.path.join(game, "omra.inf"), "wb") as f:
            f.write(b"[Corvexa]\r\nVersion=1.0\r\n")
        os.makedirs(os.path.join(game, "uninstall"))
        env = dict(os.environ, WINEPREFIX=prefix)
        pk = os.environ["PATCHKIT"]
        subprocess.run([pk, "log", "create", os.path.join(game, "uninstall", "install.log")], env=env, check=True)
        reg = os.path.join(out, "game.reg")
        with open(reg, "w") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\%s\\1.0]\r\n"
                    '"Version"="1.0"\r\n' % GAME_KEY)
        subprocess.run([pk, "reg", "import", reg], env=env, check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(stage, "ldl"))
        with open(os.path.join(stage, "ldl", "language.ldl"), "w") as f:
            f.write('switch\n{\n}\n\nswitch.string_e\n{\n    string language_0 "default"\n'
                    '    string file "string_e.ldl"\n}\n')
        with open(os.path.join(stage, "ldl", "string_e.ldl"), "w") as f:
            f.write(script(GAME_KEY).split("filecopy")[0] +
                    'filecopy\n{\n    copy_0 { string src "game" string dest "" string recurse "" }\n}\n')
        subprocess.run("zip -q -6 -r ../patch.zip ldl game", shell=True, cwd=stage, check=True)
        shutil.rmtree(stage)
        total = sum(s for _, _, s in files)
        with open(os.path.join(out, "stamp"), "w") as f:
            f.write("%d files %d bytes\n" % (len(files) + 1, total))
        print("s%d: %d files, %.0f MiB, archive %.0f MiB" %
              (count, len(files) + 1, total / 2**20, os.path.getsize(os.path.join(out, "patch.zip")) / 2**20))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], [int(x) for x in sys.argv[3:]])
    elif len(sys.argv) >= 3 and sys.argv[1] == "median":
        print(statistics.median(float(x) for x in sys.argv[2:]))
    else:
        sys.exit(__doc__)
