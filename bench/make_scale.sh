#!/usr/bin/env bash
# How patchkit make's cost grows with the number of files: two release
# trees of 1 250, 5 000 and 20 000 files (text-like files of 1 to 16 KiB,
# three in four changed, one in sixteen added, one in thirty-two removed),
# planned (--dry-run) and then planned and packed (--no-verify), with wall
# time and peak memory of each, beside Info-ZIP `zip -9` packing the same
# changed files. Usage: BUILD_DIR [WORK_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
pk=$build/tools/patchkit/patchkit
mkdir -p "$work"
cd "$work"
for n in 1250 5000 20000; do
  rm -rf "old-$n" "new-$n" "patch-$n" "zip-$n.zip"
  python3 - "$n" <<'PY'
import os, random, sys
n = int(sys.argv[1])
r = random.Random(n)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(3000)]
def text(size):
    out = bytearray()
    while len(out) < size:
        out += b" ".join(r.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:size])
for tree in ("old", "new"):
    os.makedirs("%s-%d" % (tree, n))
    with open("%s-%d/omra.inf" % (tree, n), "w") as f:
        f.write("[Corvexa]\nVersion=%s\n[Version Info]\nVersion=%s\n" % (("1.0",) * 2 if tree == "old" else ("1.1",) * 2))
open("old-%d/game.exe" % n, "wb").write(b"MZ" + bytes(200))
open("new-%d/game.exe" % n, "wb").write(b"MZ" + bytes(200))
for i in range(n):
    rel = "d%02d/s%02d/f%05d.dat" % (i % 40, (i // 40) % 25, i)
    body = text(r.randint(1024, 16384))
    kind = i % 32
    for tree in ("old", "new"):
        if (tree == "old" and i % 16 == 5) or (tree == "new" and kind == 7):
            continue  # added in new / removed from new
        data = body if tree == "old" or i % 4 == 0 else body + b"changed\n"
        p = "%s-%d/%s" % (tree, n, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)
PY
  /usr/bin/time -f "$n files: plan (--dry-run): %e s, peak %M KiB" "$pk" make "old-$n" "new-$n" --dry-run >/dev/null 2>"plan-$n.err" || { cat "plan-$n.err"; exit 1; }
  tail -n1 "plan-$n.err"
  /usr/bin/time -f "$n files: plan and pack (--no-verify): %e s, peak %M KiB" "$pk" make "old-$n" "new-$n" -o "patch-$n" --no-verify --patcher "$build/src/driver/patcher" >"make-$n.out" 2>"make-$n.err" || { cat "make-$n.err"; exit 1; }
  tail -n1 "make-$n.err"
  grep '^packed' "make-$n.out"
  # The same changed files for zip -9, one thread, as a peer.
  (cd "new-$n" && "$pk" make "../old-$n" . --dry-run 2>/dev/null | awk '$1 == "copy" || $1 == "version" {print $6}' | tr '\\' '/' >"../list-$n.txt" || true)
  (cd "new-$n" && /usr/bin/time -f "$n files: zip -9 of the same files: %e s" zip -q -9 -X "../zip-$n.zip" -@ <"../list-$n.txt") 2>&1
  ls -l "zip-$n.zip" | awk '{print "  zip -9 archive: " $5 " bytes"}'
done
