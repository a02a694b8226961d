#!/usr/bin/env bash
# Wall time and peak memory of `patchkit extract` against Info-ZIP unzip on
# an archive of about 1 GiB (sixteen 64 MiB files; stored and deflated at
# level 1), with the extracted trees compared. Usage: BUILD_DIR [WORK_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work/src"
cd "$work"
python3 - <<'PY'
import os, random
r = random.Random(3)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(5000)]
chunk = bytearray()
while len(chunk) < 16 << 20:
    chunk += os.urandom(300) if r.random() < 0.05 else b" ".join(r.choice(words) for _ in range(50)) + b"\n"
chunk = bytes(chunk[:16 << 20])
for i in range(16):
    with open("src/part%02d.dat" % i, "wb") as f:
        for k in range(4):
            f.write(chunk[k * 1000 + i:] + chunk[:k * 1000 + i])
PY
(cd src && zip -q -0 -r ../stored.zip . && zip -q -1 -r ../deflated.zip .)
for z in stored.zip deflated.zip; do
  rm -rf out-patchkit out-unzip
  /usr/bin/time -f "patchkit extract $z: %e s, peak %M KiB" "$build/tools/patchkit/patchkit" extract "$z" out-patchkit --recurse >/dev/null
  /usr/bin/time -f "unzip $z: %e s, peak %M KiB" unzip -qq "$z" -d out-unzip
  diff -r out-patchkit out-unzip && echo "$z: same tree"
done
