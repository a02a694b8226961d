#!/usr/bin/env bash
# Small seed archives for the archive fuzz target, from the same tools the
# tests use. Run from this folder.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/t/dir/sub"
python3 - "$work/t" <<'PY'
import random, sys, os
r = random.Random(1)
base = sys.argv[1]
words = [bytes(r.choice(b"abcdefgh") for _ in range(r.randint(1, 6))) for _ in range(50)]
open(os.path.join(base, "text.txt"), "wb").write(b" ".join(r.choice(words) for _ in range(600)))
open(os.path.join(base, "dir", "bin.dat"), "wb").write(bytes(r.getrandbits(8) for _ in range(300)))
open(os.path.join(base, "dir", "sub", "run.dat"), "wb").write(b"x" * 2000 + b"yz" * 300)
open(os.path.join(base, "empty"), "wb").close()
PY
here=$PWD
(cd "$work/t" && zip -q -r -X -0 "$here/infozip-0.zip" . && zip -q -r -X -6 "$here/infozip-6.zip" . &&
  zip -q -r -X -9 "$here/infozip-9.zip" . && 7z a -tzip -mx=9 "$here/7z-9.zip" . >/dev/null &&
  zip -q -P secret "$here/encrypted.zip" text.txt && zip -q - text.txt | cat >"$here/descriptor.zip")
python3 - "$work/t" "$here" <<'PY'
import sys, os, zipfile, zlib
src, out = sys.argv[1], sys.argv[2]
data = open(os.path.join(src, "text.txt"), "rb").read()
for name, kind in (("bzip2.zip", zipfile.ZIP_BZIP2), ("python-deflated.zip", zipfile.ZIP_DEFLATED)):
    with zipfile.ZipFile(os.path.join(out, name), "w", compression=kind) as z:
        z.writestr("text.txt", data)
PY
