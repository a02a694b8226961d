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
# Hostile shapes: names that resolve to the destination, an entry hidden in
# another's data, a local name the central directory does not know, Zip64.
python3 - "$here" <<'PY'
import sys, os, struct, zipfile, zlib
out = sys.argv[1]
def local(name, data, method=0, packed=None):
    nm, packed = name.encode(), data if packed is None else packed
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, zlib.crc32(data), len(packed), len(data),
                       len(nm), 0) + nm + packed
def central(name, data, offset, method=0, packed=None):
    nm, packed = name.encode(), data if packed is None else packed
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, zlib.crc32(data), len(packed),
                       len(data), len(nm), 0, 0, 0, 0, 0, offset) + nm
def write(name, records, centrals, body_size):
    cd = b"".join(centrals)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(centrals), len(centrals), len(cd), body_size, 0)
    open(os.path.join(out, name), "wb").write(b"".join(records) + cd + end)
a, b = local("ok.txt", b"fine"), local(".", b"boom")
write("dot-name.zip", [a, b], [central("ok.txt", b"fine", 0), central(".", b"boom", len(a))], len(a) + len(b))
c = zlib.compressobj(9, zlib.DEFLATED, -15)
cover = b"cover " * 20
packed = c.compress(cover) + c.flush() + local("hidden.dll", b"planted")
h = local("cover.txt", cover, 8, packed)
write("hidden-entry.zip", [h], [central("cover.txt", cover, 0, 8, packed)], len(h))
r = local("evil.dll", b"bytes")
write("renamed-local.zip", [r], [central("good.txt", b"bytes", 0)], len(r))
with zipfile.ZipFile(os.path.join(out, "zip64.zip"), "w", compression=zipfile.ZIP_DEFLATED) as z:
    with z.open("big.txt", "w", force_zip64=True) as f:
        f.write(cover)
PY
