#!/usr/bin/env bash
# Delta patches of real release pairs, end to end, on both builds. Each
# pinned npm pair of bench/delta_bench.sh (the same cache of `npm pack`
# downloads) is laid out as a game: OLD and NEW are the package's folder
# with the omra.inf its installer would leave, and OLD is installed into a
# prefix with the game's registry record (docs/make.md). `patchkit make`
# makes the patch (deltas, the default) and proves it; then the native
# patcher, and the Windows patcher bound to the same archive under Wine,
# each patch a fresh copy of the installed OLD, found by its record
# (-forced alone), and the patched folder is compared with NEW byte for
# byte: every file of NEW with NEW's bytes, every file that NEW no longer
# has OLD's, nothing else, and NEW's version in omra.inf.
#
# Then the apply figure in the patcher itself, per pair: the native
# patcher applying the delta patch against the patcher applying the
# whole-file patch of the same pair (make --whole), side by side
# (hyperfine, taking turns, a fresh copy of OLD before each run), and the
# peak memory of each (GNU time). Then one file at 1x, 4x and 16x of
# 7 MiB (the esbuild pair's first 7 MiB, repeated), the same two patches,
# to show that the delta's memory does not grow with the file. The
# temporary folder is on the game's file system (TMPDIR below the work
# folder), as on a player's machine: the delta's work files go there.
# Past the size make takes a delta of, one file of 200 and 800 MiB with a
# delta bench/delta_big.py writes (E2E_BIG, on the disk: E2E_BIG_DIR).
#
#   bench/delta_e2e.sh BUILD_DIR [WIN32_BUILD_DIR] [WORK_DIR] [RESULTS]
#
# BUILD_DIR is a native build (patcher, patchkit with its matcher);
# WIN32_BUILD_DIR a Windows build (patcher.exe), left out when absent or
# when Wine is missing. WORK_DIR is delta_bench.sh's
# (/dev/shm/patcher-delta-bench by default): its tgz/ and trees/ are
# shared. E2E_PAIRS limits the pairs (their numbers, "1 3"); E2E_SYNTH
# the synthetic factors ("1 4 16"; empty leaves them out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/delta_e2e.sh BUILD_DIR [WIN32_BUILD_DIR] [WORK_DIR] [RESULTS]}" && pwd)
win=${2:-}
work=${3:-/dev/shm/patcher-delta-bench}
results=${4:-$root/build/bench-results/delta_e2e.md}
runs=${BENCH_RUNS:-5}
cd "$root"
. scripts/lib.sh
need_packages delta
patchkit=$build/tools/patchkit/patchkit patcher=$build/src/driver/patcher
for f in "$patchkit" "$patcher"; do
  [ -x "$f" ] || { echo "delta_e2e.sh: no $f" >&2; exit 2; }
done
windows=0
if [ -n "$win" ]; then
  win=$(cd "$win" && pwd)
  if [ -f "$win/src/driver/patcher.exe" ] && command -v wine >/dev/null && command -v Xvfb >/dev/null; then
    windows=1
  else
    echo "(no patcher.exe in $win, or no Wine: only the native patcher runs)"
  fi
fi
mkdir -p "$work/tgz" "$work/trees" "$work/e2e" "$(dirname "$results")"
e2e=$work/e2e
mkdir -p "$e2e/tmp"
export TMPDIR=$e2e/tmp WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# name | game key | program | old package | new package
games="
esbuild|npm\\esbuild|esbuild.exe|@esbuild/win32-ia32@0.24.1|@esbuild/win32-ia32@0.24.2
next-swc|npm\\next-swc|next-swc.win32-ia32-msvc.node|@next/swc-win32-ia32-msvc@14.2.32|@next/swc-win32-ia32-msvc@14.2.33
swc-core|npm\\swc-core|swc.win32-ia32-msvc.node|@swc/core-win32-ia32-msvc@1.15.40|@swc/core-win32-ia32-msvc@1.15.41
7zip-bin|npm\\7zip-bin|win/ia32/7za.exe|7zip-bin@5.1.1|7zip-bin@5.2.0
sharp|npm\\sharp|lib/sharp-win32-ia32.node|@img/sharp-win32-ia32@0.34.4|@img/sharp-win32-ia32@0.34.5
"
tree_of() { local s=${1#@}; echo "$work/trees/${s//\//-}"; }
fetch() {
  local t f
  t=$(tree_of "$1")
  [ -d "$t/package" ] && return 0
  command -v npm >/dev/null || { echo "delta_e2e.sh: npm is needed to fetch the release pairs" >&2; exit 2; }
  f=$(cd "$work/tgz" && npm pack "$1" --silent | tail -n 1)
  mkdir -p "$t" && tar -xzf "$work/tgz/$f" -C "$t"
}

# release DIR PACKAGE_TREE VERSION NAME: the package as a game's folder.
release() {
  rm -rf "$1" && mkdir -p "$1" && cp -a "$2/package/." "$1/"
  printf '[Corvexa]\r\nVersion=%s\r\nPlatform=Windows\r\nLanguage=1\r\n[Version Info]\r\nVersion=%s\r\nVersionName=%s %s\r\nQA=RETAIL\r\nBranch=1\r\n' \
    "$3" "$3" "$4" "$3" >"$1/omra.inf"
}

# A Wine prefix made once, copied for every run (both patchers start from
# the same hive).
base=$e2e/prefix-base
if [ ! -f "$base/system.reg" ]; then
  rm -rf "$base"
  WINEPREFIX=$base wine wineboot -i </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$base wineserver -w </dev/null >/dev/null 2>&1 || true
  [ -f "$base/system.reg" ] || { echo "delta_e2e.sh: the Wine prefix could not be made" >&2; exit 1; }
fi

# install PREFIX OLD KEY PROGRAM: a fresh prefix with OLD in C:\Games\KEY's
# last part and the record of docs/make.md.
install() {
  local prefix=$1 old=$2 key=$3 exe=$4 name
  name=${key##*\\}
  rm -rf "$prefix" && cp -a "$base" "$prefix"
  mkdir -p "$prefix/drive_c/Games/$name" && cp -a "$old/." "$prefix/drive_c/Games/$name/"
  python3 - "$key" "$name" "$exe" >"$prefix.reg" <<'PY'
import sys
key, name, exe = sys.argv[1:]
q = lambda s: '"' + s.replace("\\", "\\\\") + '"'
game = "C:\\Games\\" + name
prog = exe.split("/")[-1]
print("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\%s]\r\n\"EXE\"=%s\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\%s]\r\n@=%s\r\n\"Path\"=%s\r"
      % (key, q(prog), prog, q(game + "\\" + exe.replace("/", "\\")), q(game)))
PY
  WINEPREFIX=$prefix "$patchkit" reg import "$prefix.reg" >/dev/null
}

# compare GAME OLD NEW: the patched folder against NEW; prints what differs.
compare() {
  python3 - "$@" <<'PY'
import filecmp, os, sys
game, old, new = sys.argv[1:4]
def files(top):
    out = {}
    for d, _, fs in os.walk(top):
        for f in fs:
            p = os.path.join(d, f)
            out[os.path.relpath(p, top).lower()] = p
    return out
g, o, n = files(game), files(old), files(new)
bad = []
for k, p in n.items():
    if k == "omra.inf":
        continue
    if k not in g:
        bad.append("missing " + k)
    elif not filecmp.cmp(g[k], p, shallow=False):
        bad.append("differs from NEW " + k)
kept = 0
for k, p in g.items():
    if k in n:
        continue
    if k not in o:
        bad.append("not in OLD or NEW " + k)
    elif not filecmp.cmp(p, o[k], shallow=False):
        bad.append("changed, though NEW lacks it " + k)
    else:
        kept += 1
want = [l.split("=", 1)[1].strip() for l in open(n["omra.inf"]) if l.startswith("Version=")][0]
have = [l.split("=", 1)[1].strip() for l in open(g["omra.inf"], errors="replace") if l.lower().startswith("version=")]
if not have or have[0] != want:
    bad.append("omra.inf Version %s, not %s" % (have[:1], want))
for b in bad:
    print(b)
print("%d files of NEW, %d of OLD kept" % (len(n) - 1, kept), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

field() { sed -n "s/^\s*$2: //p" "$1"; }
# peak PREFIX_SRC PREFIX PATCH: the native patcher's peak memory in KiB.
peak() {
  rm -rf "$2" && cp -a "$1" "$2"
  local rc=0
  WINEPREFIX=$2 /usr/bin/time -v -o "$e2e/time" "$3" -forced </dev/null >/dev/null 2>&1 || rc=$?
  [ $rc = 1 ] || { echo "delta_e2e.sh: $3 ended with $rc" >&2; exit 1; }
  field "$e2e/time" 'Maximum resident set size (kbytes)'
}

# figure DIR NAME: the apply figure, DIR/patch (deltas) against
# DIR/patch-whole, side by side, each from a fresh copy of DIR/prefix-old;
# sets d_kb and w_kb, the peaks.
figure() {
  local g=$1 name=$2
  d_kb=$(peak "$g/prefix-old" "$g/prefix-run" "$g/patch")
  w_kb=$(peak "$g/prefix-old" "$g/prefix-run" "$g/patch-whole")
  hyperfine -N --runs "$runs" --warmup 1 --export-markdown "$g/hf.md" -i \
    --prepare "sh -c 'rm -rf $g/prefix-run && cp -a $g/prefix-old $g/prefix-run'" \
    -n "$name: the delta patch" "env WINEPREFIX=$g/prefix-run $g/patch -forced" \
    -n "$name: the whole-file patch" "env WINEPREFIX=$g/prefix-run $g/patch-whole -forced" >/dev/null 2>&1
  cat "$g/hf.md" >>"$speed"; echo >>"$speed"
  rm -rf "$g/prefix-run"
}

rows=$e2e/rows.txt speed=$e2e/speed.md synth=$e2e/synth.txt
: >"$rows"; : >"$speed"; : >"$synth"
xvfb_pid=""
if [ $windows = 1 ] && [ -z "${DISPLAY:-}" ]; then start_xvfb; fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
i=0
while IFS='|' read -r name key exe oldp newp; do
  [ -n "$name" ] || continue
  i=$((i + 1))
  case " ${E2E_PAIRS:-1 2 3 4 5} " in *" $i "*) ;; *) continue ;; esac
  step "$name: ${oldp##*@} -> ${newp##*@}"
  fetch "$oldp"; fetch "$newp"
  g=$e2e/$name
  mkdir -p "$g"
  release "$g/old" "$(tree_of "$oldp")" "${oldp##*@}" "$name"
  release "$g/new" "$(tree_of "$newp")" "${newp##*@}" "$name"
  # Made and proven by make itself (the proof finds its copy by the record).
  /usr/bin/time -f "%e %M" -o "$e2e/time" "$patchkit" make "$g/old" "$g/new" -o "$g/patch" \
    --game-key "$key" --exe "$exe" --force >"$g/make.log" 2>&1 || { cat "$g/make.log"; exit 1; }
  read -r make_s make_kb <"$e2e/time"
  grep -E '^(delta|copy|version) |files to copy|^proof' "$g/make.log" || true
  "$patchkit" make "$g/old" "$g/new" -o "$g/patch-whole" --game-key "$key" --exe "$exe" --whole --force \
    >"$g/make-whole.log" 2>&1 || { cat "$g/make-whole.log"; exit 1; }
  off=$("$patchkit" offset "$g/patch" 2>/dev/null)
  tail -c +$((off + 1)) "$g/patch" >"$g/patch.zip"
  off=$("$patchkit" offset "$g/patch-whole" 2>/dev/null)
  tail -c +$((off + 1)) "$g/patch-whole" >"$g/patch-whole.zip"
  deltas=$("$patchkit" list "$g/patch.zip" | grep -c ' delta/.*[^/]$' || true)

  install "$g/prefix-old" "$g/old" "$key" "$exe"
  game=Games/${key##*\\}
  rm -rf "$g/prefix-native" && cp -a "$g/prefix-old" "$g/prefix-native"
  rc=0
  WINEPREFIX=$g/prefix-native "$g/patch" -forced </dev/null >"$g/native.log" 2>&1 || rc=$?
  native=ok
  [ $rc = 1 ] || native="exit code $rc"
  compare "$g/prefix-native/drive_c/$game" "$g/old" "$g/new" >"$g/native.diff" 2>"$g/native.count" || native="differs: $(head -n 3 "$g/native.diff" | tr '\n' ';')"
  echo "native patcher: $native ($(cat "$g/native.count"))"
  wine_r="not run"
  if [ $windows = 1 ]; then
    "$patchkit" bind "$win/src/driver/patcher.exe" "$g/patch.zip" -o "$g/patch.exe" --force >/dev/null
    rm -rf "$g/prefix-wine" && cp -a "$g/prefix-old" "$g/prefix-wine"
    rc=0
    WINEPREFIX=$g/prefix-wine wine "$g/patch.exe" -forced </dev/null >"$g/wine.log" 2>&1 || rc=$?
    WINEPREFIX=$g/prefix-wine wineserver -w </dev/null >/dev/null 2>&1 || true
    wine_r=ok
    [ $rc = 1 ] || wine_r="exit code $rc"
    compare "$g/prefix-wine/drive_c/$game" "$g/old" "$g/new" >"$g/wine.diff" 2>"$g/wine.count" || wine_r="differs: $(head -n 3 "$g/wine.diff" | tr '\n' ';')"
    echo "patcher.exe under Wine: $wine_r ($(cat "$g/wine.count"))"
    rm -rf "$g/prefix-wine"
  fi

  figure "$g" "$name"
  echo "$name|${oldp##*@} -> ${newp##*@}|$deltas|$(stat -c %s "$g/patch.zip")|$(stat -c %s "$g/patch-whole.zip")|$make_s|$make_kb|$native|$wine_r|$d_kb|$w_kb" >>"$rows"
  rm -rf "$g/prefix-native" "$g/prefix-run"
done <<<"$games"

# One file at 1x, 4x and 16x: the same patches through the patcher.
fetch @esbuild/win32-ia32@0.24.1; fetch @esbuild/win32-ia32@0.24.2
piece=$((7 * 1024 * 1024))
for f in ${E2E_SYNTH-1 4 16}; do
  step "one file of $f x 7 MiB"
  g=$e2e/synth-$f
  mkdir -p "$g"
  for side in old new; do
    v=0.24.1; [ $side = new ] && v=0.24.2
    release "$g/$side" "$(tree_of @esbuild/win32-ia32@$v)" "$v" synth
    head -c $piece "$(tree_of @esbuild/win32-ia32@$v)/package/esbuild.exe" >"$g/piece"
    : >"$g/$side/data.bin"
    for _ in $(seq "$f"); do cat "$g/piece" >>"$g/$side/data.bin"; done
  done
  rm -f "$g/piece"
  "$patchkit" make "$g/old" "$g/new" -o "$g/patch" --game-key 'npm\synth' --exe esbuild.exe --force \
    >"$g/make.log" 2>&1 || { cat "$g/make.log"; exit 1; }
  grep -E '^delta .*data.bin' "$g/make.log" || { echo "delta_e2e.sh: data.bin of $f x 7 MiB shipped whole" >&2; exit 1; }
  "$patchkit" make "$g/old" "$g/new" -o "$g/patch-whole" --game-key 'npm\synth' --exe esbuild.exe --whole --force \
    >"$g/make-whole.log" 2>&1 || { cat "$g/make-whole.log"; exit 1; }
  install "$g/prefix-old" "$g/old" 'npm\synth' esbuild.exe
  figure "$g" "$f x 7 MiB"
  echo "$f|$(stat -c %s "$g/new/data.bin")|$d_kb|$w_kb" >>"$synth"
  rm -rf "$g"
done

# Past the size make takes a delta of (it ships such files whole): one
# file of 200 and 800 MiB with a delta written by bench/delta_big.py, put
# in place of the whole file in make's own patch (its copy given the
# delta attribute), on the disk (E2E_BIG_DIR), compared with NEW, and
# against make's whole-file patch of the same pair.
big=$e2e/big.txt
: >"$big"
for m in ${E2E_BIG-200 800}; do
  step "one file of $m MiB, its delta written directly"
  g=${E2E_BIG_DIR:-$root/build/delta-e2e-big}/$m
  rm -rf "$g" && mkdir -p "$g"
  release "$g/old" "$(tree_of @esbuild/win32-ia32@0.24.1)" 1.0 big
  release "$g/new" "$(tree_of @esbuild/win32-ia32@0.24.1)" 1.1 big
  python3 bench/delta_big.py "$g/old/data.bin" "$g/new/data.bin" "$g/data.dlt" "$m"
  "$patchkit" make "$g/old" "$g/new" -o "$g/patch-whole" --game-key 'npm\big' --exe esbuild.exe --threads 3 --force \
    --no-verify >"$g/make.log" 2>&1 || { cat "$g/make.log"; exit 1; }
  off=$("$patchkit" offset "$g/patch-whole" 2>/dev/null)
  tail -c +$((off + 1)) "$g/patch-whole" >"$g/patch-whole.zip"
  python3 - "$g/patch-whole.zip" "$g/patch.zip" "$g/data.dlt" <<'PY'
import re, sys, zipfile
src, dst, delta = sys.argv[1:]
with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, "w") as b:
    for i in a.infolist():
        if i.filename.lower() == "copy/data.bin":
            continue
        data = a.read(i)
        if i.filename.lower() == "ldl/make_patch.ldl":
            text, n = re.subn(rb'(string src "copy/data\.bin")', rb'\1 string delta "delta/data.bin"', data)
            assert n == 1, "no copy of data.bin in make_patch.ldl"
            data = text
        b.writestr(i, data)
    d = zipfile.ZipInfo("delta/data.bin", a.getinfo("copy/data.bin").date_time)
    d.compress_type = zipfile.ZIP_DEFLATED
    with open(delta, "rb") as f:
        b.writestr(d, f.read(), compresslevel=9)
PY
  "$patchkit" bind "$patcher" "$g/patch.zip" -o "$g/patch" --force >/dev/null
  install "$g/prefix-old" "$g/old" 'npm\big' esbuild.exe
  rm -rf "$g/prefix-run" && cp -a "$g/prefix-old" "$g/prefix-run"
  WINEPREFIX=$g/prefix-run "$g/patch" -forced </dev/null >/dev/null 2>&1 || true
  compare "$g/prefix-run/drive_c/Games/big" "$g/old" "$g/new" >"$g/diff" 2>/dev/null ||
    { echo "delta_e2e.sh: the $m MiB file's patch differs from NEW: $(head -n 3 "$g/diff")" >&2; exit 1; }
  echo "the native patcher: NEW, byte for byte"
  figure "$g" "$m MiB"
  echo "$m|$(stat -c %s "$g/new/data.bin")|$(stat -c %s "$g/data.dlt")|$d_kb|$w_kb" >>"$big"
  rm -rf "$g"
done

python3 - "$rows" "$speed" "$synth" "$big" >"$results" <<'PY'
import sys
print("| game | releases | delta entries | patch archive | whole-file archive | make (with its proof): s, peak MiB | native patcher | patcher.exe under Wine | apply, delta patch: peak MiB | whole-file patch: peak MiB |")
print("|---|---|---|---|---|---|---|---|---|---|")
for l in open(sys.argv[1]):
    n, rel, d, a, w, ms, mkb, nat, wine, dkb, wkb = l.rstrip("\n").split("|")
    print("| %s | %s | %s | %.2f MB | %.2f MB | %s s, %.0f | %s | %s | %.1f | %.1f |" % (
        n, rel, d, int(a) / 1e6, int(w) / 1e6, ms, int(mkb) / 1024, nat, wine, int(dkb) / 1024, int(wkb) / 1024))
print()
print("| file | bytes | apply, delta patch: peak MiB | whole-file patch: peak MiB |")
print("|---|---|---|---|")
for l in open(sys.argv[3]):
    f, n, dkb, wkb = l.rstrip("\n").split("|")
    print("| %s x 7 MiB | %s | %.1f | %.1f |" % (f, n, int(dkb) / 1024, int(wkb) / 1024))
print()
print("| file, its delta written directly | bytes | delta | apply, delta patch: peak MiB | whole-file patch: peak MiB |")
print("|---|---|---|---|---|")
for l in open(sys.argv[4]):
    m, n, d, dkb, wkb = l.rstrip("\n").split("|")
    print("| %s MiB | %s | %s | %.1f | %.1f |" % (m, n, d, int(dkb) / 1024, int(wkb) / 1024))
print()
print(open(sys.argv[2]).read())
PY
cat "$results"
