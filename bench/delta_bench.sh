#!/usr/bin/env bash
# Delta entries against their peers on real release pairs: npm packages
# that ship Windows binaries, two releases a patch or minor version apart,
# laid out here with `npm pack` (versions pinned below). Per pair: the
# payload as it would ship (the delta deflated as patchkit ships an
# entry; the peers' own compressed forms: xdelta3 -9, bsdiff, zstd -19
# --patch-from), the time and peak memory of making it, every delta
# applied and compared with the new release byte for byte, and applying
# side by side with inflating the whole new file, both with the
# patcher's own engine (hyperfine; GNU time for the peak). Then the cost
# of making and applying at 1x, 4x and 16x file size (prefixes of the
# largest pair). Prints markdown tables, also kept in RESULTS.
#
#   bench/delta_bench.sh BUILD_DIR [WORK_DIR] [RESULTS]
#
# BUILD_DIR is a native build (patchkit with its matcher); WORK_DIR holds
# the packages and outputs (/dev/shm/patcher-delta-bench by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/delta_bench.sh BUILD_DIR [WORK_DIR] [RESULTS]}" && pwd)
work=${2:-/dev/shm/patcher-delta-bench}
results=${3:-$root/build/bench-results/delta.md}
runs=${BENCH_RUNS:-5}
cd "$root"
. scripts/lib.sh
need_packages delta
command -v npm >/dev/null || { echo "delta_bench.sh: npm is needed to fetch the release pairs" >&2; exit 2; }
patchkit=$build/tools/patchkit/patchkit
[ -x "$patchkit" ] || { echo "delta_bench.sh: no patchkit in $build" >&2; exit 2; }
mkdir -p "$work/tgz" "$work/trees" "$work/out" "$(dirname "$results")"

# name@version pairs, and the files of each compared (old path, new path,
# inside the package): a renamed file takes its old name's file as source.
packages=(
  @esbuild/win32-ia32@0.24.1 @esbuild/win32-ia32@0.24.2
  @next/swc-win32-ia32-msvc@14.2.32 @next/swc-win32-ia32-msvc@14.2.33
  @swc/core-win32-ia32-msvc@1.15.40 @swc/core-win32-ia32-msvc@1.15.41
  7zip-bin@5.1.1 7zip-bin@5.2.0
  @img/sharp-win32-ia32@0.34.4 @img/sharp-win32-ia32@0.34.5
)
# group | old package | new package | old file | new file
pairs="
esbuild.exe, 9.9 MB, a patch release|@esbuild/win32-ia32@0.24.1|@esbuild/win32-ia32@0.24.2|esbuild.exe|esbuild.exe
a 94 MB native module, a patch release|@next/swc-win32-ia32-msvc@14.2.32|@next/swc-win32-ia32-msvc@14.2.33|next-swc.win32-ia32-msvc.node|next-swc.win32-ia32-msvc.node
a 16 MB native module, a patch release|@swc/core-win32-ia32-msvc@1.15.40|@swc/core-win32-ia32-msvc@1.15.41|swc.win32-ia32-msvc.node|swc.win32-ia32-msvc.node
an archiver's executables, a minor release|7zip-bin@5.1.1|7zip-bin@5.2.0|win/ia32/7za.exe|win/ia32/7za.exe
an archiver's executables, a minor release|7zip-bin@5.1.1|7zip-bin@5.2.0|win/x64/7za.exe|win/x64/7za.exe
an image library's DLLs, a patch release|@img/sharp-win32-ia32@0.34.4|@img/sharp-win32-ia32@0.34.5|lib/libvips-42.dll|lib/libvips-42.dll
an image library's DLLs, a patch release|@img/sharp-win32-ia32@0.34.4|@img/sharp-win32-ia32@0.34.5|lib/libvips-cpp-8.17.2.dll|lib/libvips-cpp-8.17.3.dll
an image library's DLLs, a patch release|@img/sharp-win32-ia32@0.34.4|@img/sharp-win32-ia32@0.34.5|lib/sharp-win32-ia32.node|lib/sharp-win32-ia32.node
"
tree_of() { local s=${1#@}; echo "$work/trees/${s//\//-}"; }
for p in "${packages[@]}"; do
  t=$(tree_of "$p")
  [ -d "$t/package" ] && continue
  f=$(cd "$work/tgz" && npm pack "$p" --silent | tail -n 1)
  mkdir -p "$t" && tar -xzf "$work/tgz/$f" -C "$t"
done

# A ZIP of one file deflated, for applying as the patcher reads entries.
zip_one() { python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z: z.write(sys.argv[2], sys.argv[3])' "$@"; }
size() { stat -c %s "$1"; }
timed() { /usr/bin/time -f "%e %M" -o "$work/out/time" "$@" >"$work/out/log" 2>&1 || { cat "$work/out/log"; return 1; }; cat "$work/out/time"; }

rows=$work/out/rows.txt
: >"$rows"
i=0
while IFS='|' read -r group oldp newp oldf newf; do
  [ -n "$group" ] || continue
  i=$((i + 1))
  old=$(tree_of "$oldp")/package/$oldf new=$(tree_of "$newp")/package/$newf o=$work/out/$i
  read -r make_s make_kb < <(timed "$patchkit" delta make "$old" "$new" -o "$o.dlt")
  ours=$(sed -n 's/^delta [0-9]* bytes, \([0-9]*\) deflated; whole file \([0-9]*\) deflated$/\1|\2/p' "$work/out/log")
  xdelta3 -9 -e -f -s "$old" "$new" "$o.xd"
  bsdiff "$old" "$new" "$o.bsd"
  zstd -q -f -19 --patch-from="$old" "$new" -o "$o.zst" 2>/dev/null
  zip_one "$o.zip" "$o.dlt" "$(basename "$newf")"
  zip_one "$o.whole.zip" "$new" "$(basename "$newf")"
  rm -rf "$o.new" "$o.whole"
  read -r apply_s apply_kb < <(timed "$patchkit" delta apply "$old" "$o.zip" -o "$o.new")
  cmp -s "$o.new" "$new" || { echo "delta_bench.sh: $newf applied differs from the new release" >&2; exit 1; }
  read -r whole_s whole_kb < <(timed "$patchkit" extract "$o.whole.zip" "$o.whole")
  echo "$group|$newf|$(size "$new")|$ours|$(size "$o.xd")|$(size "$o.bsd")|$(size "$o.zst")|$make_s|$make_kb|$apply_kb|$whole_kb" >>"$rows"
done <<<"$pairs"

# Applying side by side, on the two largest files.
side_by_side=$work/out/side.md
: >"$side_by_side"
for k in 2 6; do
  line=$(sed -n "${k}p" "$rows"); name=$(echo "$line" | cut -d'|' -f2)
  old=$(echo "$pairs" | sed -n "$((k + 1))p" | cut -d'|' -f2,4)
  oldp=${old%%|*} oldf=${old#*|}
  oldpath=$(tree_of "$oldp")/package/$oldf o=$work/out/$k
  hyperfine -N --runs "$runs" --warmup 1 --export-markdown "$work/out/hf$k.md" \
    --prepare "rm -rf $o.whole $o.new" \
    -n "inflate the whole $(basename "$name")" "$patchkit extract $o.whole.zip $o.whole" \
    -n "apply the delta of $(basename "$name")" "$patchkit delta apply $oldpath $o.zip -o $o.new" >/dev/null
  cat "$work/out/hf$k.md" >>"$side_by_side"; echo >>"$side_by_side"
done

# Growth: prefixes of the largest pair at 1x, 4x and 16x.
big_old=$(tree_of @next/swc-win32-ia32-msvc@14.2.32)/package/next-swc.win32-ia32-msvc.node
big_new=$(tree_of @next/swc-win32-ia32-msvc@14.2.33)/package/next-swc.win32-ia32-msvc.node
full=$(size "$big_new")
growth=$work/out/growth.txt
: >"$growth"
for f in 1 4 16; do
  n=$((full * f / 16)) g=$work/out/g$f
  head -c "$n" "$big_old" >"$g.old"; head -c "$n" "$big_new" >"$g.new"
  read -r ms mkb < <(timed "$patchkit" delta make "$g.old" "$g.new" -o "$g.dlt" --no-whole)
  ours=$(sed -n 's/^delta [0-9]* bytes, \([0-9]*\) deflated.*/\1/p' "$work/out/log")
  zip_one "$g.zip" "$g.dlt" g.new
  rm -f "$g.out"
  read -r as akb < <(timed "$patchkit" delta apply "$g.old" "$g.zip" -o "$g.out")
  cmp -s "$g.out" "$g.new" || { echo "delta_bench.sh: growth $f differs" >&2; exit 1; }
  echo "$f|$n|$ours|$ms|$mkb|$as|$akb" >>"$growth"
  rm -f "$g.old" "$g.new" "$g.out"
done

python3 - "$rows" "$growth" "$side_by_side" >"$results" <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in open(sys.argv[1]) if l.strip()]
groups = {}
for r in rows:
    groups.setdefault(r[0], []).append(r)
mb = lambda b: "%.2f MB" % (int(b) / 1e6)
print("| pair | files | whole file (deflated) | ours | xdelta3 -9 | bsdiff | zstd -19 --patch-from | ours / smallest peer |")
print("|---|---|---|---|---|---|---|---|")
tot = [0] * 5
worst = 0
for g, rs in groups.items():
    s = [sum(int(r[k]) for r in rs) for k in (4, 3, 5, 6, 7)]
    tot = [a + b for a, b in zip(tot, s)]
    ratio = s[1] / min(s[2:])
    worst = max(worst, ratio)
    print("| %s | %d | %s | %s (%.3f) | %s | %s | %s | %.3f |" % (g, len(rs), mb(s[0]), mb(s[1]), s[1] / s[0], mb(s[2]), mb(s[3]), mb(s[4]), ratio))
print("| total | %d | %s | %s | %s | %s | %s | %.3f (each pair at most %.3f) |" % (len(rows), mb(tot[0]), mb(tot[1]), mb(tot[2]), mb(tot[3]), mb(tot[4]), tot[1] / min(tot[2:]), worst))
print()
print("| file | size | make: s | make: peak MiB | apply the delta ZIP: peak MiB | inflate the whole ZIP: peak MiB |")
print("|---|---|---|---|---|---|")
for r in rows:
    print("| %s | %s | %s | %.0f | %.1f | %.1f |" % (r[1], mb(r[2]), r[8], int(r[9]) / 1024, int(r[10]) / 1024, int(r[11]) / 1024))
print()
print("| size | bytes | delta (deflated) | make: s | make: peak MiB | apply: s | apply: peak MiB |")
print("|---|---|---|---|---|---|---|")
for l in open(sys.argv[2]):
    f, n, d, ms, mkb, as_, akb = l.split("|")
    print("| %sx | %s | %s | %s | %.0f | %s | %.1f |" % (f, n, d, ms, int(mkb) / 1024, as_, int(akb) / 1024))
print()
print(open(sys.argv[3]).read())
PY
cat "$results"
