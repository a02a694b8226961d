#!/usr/bin/env bash
# The archive engine's figures against its peers, all in one run: inflate and
# CRC-32 against zlib and libdeflate (Google Benchmark, both builds, the
# Windows one under Wine), extraction against unzip (hyperfine): of the
# large-file mix, of many new files in one directory and of a mixed tree of
# about 23 000 files, with the system calls per file (strace -c -f); the
# bytes that the measuring pass reads (strace) and the peak resident size of
# an extraction (GNU time). Results go to build/bench-results/; --docs also
# writes the tables into docs/performance.md.
#
#   scripts/bench.sh [--docs] [--no-windows] [--runs N] [--files-only] [--corpora DIR]
#
# --files-only runs the extractions of many files and nothing else.
# --corpora (or PATCHER_CORPORA) names the directory that holds the Calgary
# and Canterbury corpora (calgary/, canterbury/, snappy/); without one the
# inflate figures cover the generated data only. JOBS sets the build jobs.
#
# The archives are made once under $BENCH_WORK (a tmpfs, /dev/shm/patcher-bench
# by default) and kept for the next run; delete the folder to make them anew.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

docs=0
windows=1
files_only=0
runs=${BENCH_RUNS:-5}
corpora=${PATCHER_CORPORA:-}
while [ $# -gt 0 ]; do
  case $1 in
    --docs) docs=1 ;;
    --no-windows) windows=0 ;;
    --files-only) files_only=1; windows=0 ;;
    --runs) runs=$2; shift ;;
    --corpora) corpora=$2; shift ;;
    *) echo "usage: scripts/bench.sh [--docs] [--no-windows] [--runs N] [--files-only] [--corpora DIR]" >&2; exit 2 ;;
  esac
  shift
done

. scripts/lib.sh
need_packages native bench
[ $windows = 1 ] && need_packages windows bench-windows

work=${BENCH_WORK:-/dev/shm/patcher-bench}
results=$root/build/bench-results
if [ -n "$corpora" ]; then
  [ -d "$corpora" ] || { echo "bench.sh: no corpora at $corpora" >&2; exit 2; }
  corpora=$(cd "$corpora" && pwd)
else
  echo "no corpora given (--corpora DIR or PATCHER_CORPORA): the corpus rows are left out"
fi
export PATCHER_CORPORA=$corpora
mkdir -p "$work" "$results"
tool="python3 $root/bench/bench_tool.py"

bench_build() { # dir, cmake args...
  local dir=$1; shift
  build "$dir" -DCMAKE_BUILD_TYPE=Release -DPATCHER_BENCH=ON -DPATCHER_TESTS=OFF "$@"
}

step "native build (Release)"
bench_build build/bench-linux
pk=$root/build/bench-linux/tools/patchkit/patchkit
if [ $windows = 1 ]; then
  step "Windows build (Release, i686)"
  bench_build build/bench-win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
fi

# --- many files -------------------------------------------------------------------------------
# New files in one directory (5 000 and 20 000: the cost of a name must not
# grow with its directory) and a mixed tree of about 23 000 files built from
# this machine's headers, script libraries and programs. Each pair of runs
# alternates with unzip; the trees must come out identical. Then the system
# calls per file of one run of each, under strace -c -f.
files_version=1
if [ "$(cat "$work/files-stamp" 2>/dev/null)" != "$files_version" ] ||
   [ ! -f "$work/flat5000.zip" ] || [ ! -f "$work/flat20000.zip" ] || [ ! -f "$work/tree.zip" ]; then
  step "making the many-files archives under $work"
  rm -rf "$work/tree" "$work"/flat*.zip "$work/tree.zip"
  $tool flat "$work/flat5000.zip" 5000
  $tool flat "$work/flat20000.zip" 20000
  $tool tree "$work/tree" >"$work/tree.json"
  (cd "$work/tree" && zip -q -6 -r "$work/tree.zip" .)
  rm -rf "$work/tree"
  echo $files_version >"$work/files-stamp"
fi
many_files() {
  local out=$work/files-out
  for name in flat5000 flat20000 tree; do
    step "extraction of $name.zip into tmpfs, $runs runs each"
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$results/files-$name.json" \
      --prepare "rm -rf $out-engine" "$pk extract $work/$name.zip $out-engine --recurse >/dev/null" \
      --prepare "rm -rf $out-unzip" "unzip -o -q $work/$name.zip -d $out-unzip"
    diff -r "$out-engine" "$out-unzip" >/dev/null && echo "$name: patchkit and unzip extracted identical trees" \
      || { echo "$name: patchkit's tree differs from unzip's" >&2; exit 1; }
    local files
    files=$(python3 -c "import sys, zipfile; print(sum(not i.is_dir() for i in zipfile.ZipFile(sys.argv[1]).infolist()))" "$work/$name.zip")
    rm -rf "$out-engine" "$out-unzip"
    strace -c -f -o "$work/calls.txt" "$pk" extract "$work/$name.zip" "$out-engine" --recurse >/dev/null
    $tool calls "$work/calls.txt" "$files" >"$results/calls-$name-engine.json"
    strace -c -f -o "$work/calls.txt" unzip -o -q "$work/$name.zip" -d "$out-unzip"
    $tool calls "$work/calls.txt" "$files" >"$results/calls-$name-unzip.json"
    rm -rf "$out-engine" "$out-unzip" "$work/calls.txt"
    cat "$results/calls-$name-engine.json" "$results/calls-$name-unzip.json"
  done
  cp "$work/tree.json" "$results/tree.json"
}
if [ $files_only = 1 ]; then
  many_files
  step "summary"
  $tool summary "$results/summary.md" "$results"
  exit 0
fi

# Repetitions take turns between the engine and its peers, so that a busy
# spell of a shared machine slows every competitor alike.
gbench=(--benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true --benchmark_format=json
  --benchmark_enable_random_interleaving=true)

step "inflate and CRC-32, native"
build/bench-linux/bench/inflate_bench "${gbench[@]}" --benchmark_min_time=0.1 >"$results/inflate-linux.json"
# The decoder's loop for processors without BMI2, which this one may have.
PATCHER_INFLATE_BASELINE=1 build/bench-linux/bench/inflate_bench "${gbench[@]}" --benchmark_min_time=0.1 \
  --benchmark_filter='/(engine|zlib)$' >"$results/inflate-linux-baseline.json"
build/bench-linux/bench/crc_bench "${gbench[@]}" --benchmark_min_time=0.05 >"$results/crc-linux.json"

if [ $windows = 1 ]; then
  step "inflate and CRC-32, Windows build under Wine"
  wine_bench() { # name, min time, result suffix, environment...
    local exe=build/bench-win32/bench/$1_bench.exe min=$2 out=$results/$1-win32$3.json
    shift 3
    for attempt in 1 2; do
      run_under_wine build/bench-win32 env PATCHER_CORPORA="Z:$corpora" "$@" \
        wine "$exe" "${gbench[@]}" --benchmark_min_time="$min" >"$out" && return 0
      echo "$exe failed under Wine (attempt $attempt)" >&2
    done
    return 1
  }
  wine_bench inflate 0.1 ""
  wine_bench inflate 0.1 -baseline PATCHER_INFLATE_BASELINE=1
  wine_bench crc 0.05 ""
fi

# --- archives ---------------------------------------------------------------------
data_version=1
if [ "$(cat "$work/stamp" 2>/dev/null)" != "$data_version" ]; then
  step "making the archives under $work"
  rm -rf "$work"/mix "$work"/large "$work"/mix.zip "$work"/many.zip "$work"/big.zip
  $tool mix "$work/mix" >"$work/mix.json"
  (cd "$work/mix" && zip -q -6 -r "$work/mix.zip" .)
  $tool many "$work/many.zip"
  # The 1 GiB archive: the mix, a large text file and a large random one
  # (stored: zip keeps .rnd files as they are).
  cp "$work/mix.zip" "$work/big.zip"
  mkdir -p "$work/large"
  $tool large "$work/large"
  (cd "$work/large" && zip -q -6 -n .rnd "$work/big.zip" words.txt noise.rnd)
  rm -rf "$work/large"
  echo $data_version >"$work/stamp"
fi
ls -l "$work"/*.zip

# --- the machine --------------------------------------------------------------------
python3 - "$results/machine.json" "$work" <<'EOF'
import json, os, platform, subprocess, sys
def run(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "")
flags = next((l.split(":", 1)[1].split() for l in open("/proc/cpuinfo") if l.startswith("flags")), [])
work = sys.argv[2]
info = {
    "cpu": cpu, "cores": os.cpu_count(), "pclmulqdq": "pclmulqdq" in flags,
    "kernel": platform.release(), "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
    "gcc": run("gcc", "-dumpfullversion"), "mingw_gcc": run("i686-w64-mingw32-g++-posix", "-dumpfullversion"),
    "wine": run("wine", "--version"),
    "zlib": run("dpkg-query", "-W", "-f=${Version}", "zlib1g:amd64"),
    "zlib_mingw": run("dpkg-query", "-W", "-f=${Version}", "libz-mingw-w64-dev"),
    "libdeflate": run("dpkg-query", "-W", "-f=${Version}", "libdeflate0:amd64"),
    "unzip": run("dpkg-query", "-W", "-f=${Version}", "unzip"), "zip": run("dpkg-query", "-W", "-f=${Version}", "zip"),
    "commit": run("git", "rev-parse", "--short", "HEAD"),
    "date": run("date", "-u", "+%Y-%m-%d %H:%M UTC"),
    "mix_archive_bytes": os.path.getsize(os.path.join(work, "mix.zip")),
    "big_archive_bytes": os.path.getsize(os.path.join(work, "big.zip")),
    "many_archive_bytes": os.path.getsize(os.path.join(work, "many.zip")),
}
try:
    info["mix_input"] = json.load(open(os.path.join(work, "mix.json")))
except OSError:
    pass
json.dump(info, open(sys.argv[1], "w"), indent=1)
print(json.dumps(info, indent=1))
EOF

# --- extraction against unzip -----------------------------------------------------------
step "extraction of mix.zip into tmpfs, $runs runs each"
out=$work/out
cmds=("$pk extract $work/mix.zip $out-engine --recurse >/dev/null" "unzip -o -q $work/mix.zip -d $out-unzip")
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$results/extract.json" \
  --prepare "rm -rf $out-engine" --prepare "rm -rf $out-unzip" "${cmds[@]}"
if [ $windows = 1 ]; then
  # Wine's file layer costs far more than the engine: a figure for reference,
  # three runs without warm-up.
  win_pk=$root/build/bench-win32/tools/patchkit/patchkit.exe
  winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
  cmds+=("wine $win_pk extract '$(winpath "$work/mix.zip")' '$(winpath "$out-win32")' --recurse >/dev/null")
  run_under_wine build/bench-win32 hyperfine --style basic --runs 3 --export-json "$results/extract-win32.json" \
    --prepare "rm -rf $out-win32" "${cmds[2]}"
fi
python3 - "$results/extract-commands.json" "${cmds[@]}" <<'EOF2'
import json, sys
names = ["engine", "unzip", "engine-win32"]
json.dump(dict(zip(names, sys.argv[2:])), open(sys.argv[1], "w"), indent=1)
EOF2
# The figure only counts if both wrote the same tree.
diff -r "$out-engine" "$out-unzip" >/dev/null && echo "patchkit and unzip extracted identical trees" \
  || { echo "patchkit's tree differs from unzip's" >&2; exit 1; }
if [ $windows = 1 ]; then
  diff -r "$out-win32" "$out-unzip" >/dev/null && echo "the Windows build extracted the same tree" \
    || { echo "the Windows build's tree differs from unzip's" >&2; exit 1; }
fi
rm -rf "$out-engine" "$out-unzip" "$out-win32"

many_files

# --- the measuring pass ------------------------------------------------------------------------
step "measuring pass: patchkit list of many.zip"
strace -f -e trace=open,openat,read,pread64,readv,lseek,close -o "$work/list.strace" "$pk" list "$work/many.zip" >"$work/list.txt"
entries=$(tail -n 1 "$work/list.txt" | awk '{print $1}')
$tool readbytes "$work/list.strace" "$work/many.zip" | python3 -c "
import json, sys
d = json.load(sys.stdin); d['entries'] = int('$entries'); print(json.dumps(d))" >"$results/list.json"
cat "$results/list.json"
rm -f "$work/list.strace"

# --- memory ---------------------------------------------------------------------------------------
step "peak resident size: extraction of big.zip"
rss_of() { # command...: the peak resident size in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
engine_kib=$(rss_of "$pk" extract "$work/big.zip" "$out-big" --recurse)
rm -rf "$out-big"
unzip_kib=$(rss_of unzip -o -q "$work/big.zip" -d "$out-big")
rm -rf "$out-big"
echo "{\"engine_kib\": $engine_kib, \"unzip_kib\": $unzip_kib, \"archive_bytes\": $(stat -c %s "$work/big.zip")}" >"$results/rss.json"
cat "$results/rss.json"

# --- summary -------------------------------------------------------------------------------------------
step "summary"
$tool summary "$results/summary.md" "$results"
if [ $docs = 1 ]; then
  python3 - "$root/docs/performance.md" "$results/summary.md" "$results/machine.json" <<'EOF'
import json, sys
doc, summary, machine = sys.argv[1:]
text = open(doc).read()
m = json.load(open(machine))
block = (f"Measured {m['date']} at commit {m['commit']} on {m['cpu']} ({m['cores']} cores, "
         f"{m['memory_gib']} GiB, carry-less multiply: {'yes' if m['pclmulqdq'] else 'no'}), Linux {m['kernel']}, "
         f"gcc {m['gcc']}, mingw-w64 gcc {m['mingw_gcc']}, {m['wine']}; zlib {m['zlib']} (Windows: {m['zlib_mingw']}), "
         f"libdeflate {m['libdeflate']}, unzip {m['unzip']}, zip {m['zip']}.\n\n" + open(summary).read())
begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(doc, "w").write(head + begin + "\n" + block + end + tail)
EOF
  echo "docs/performance.md updated"
fi
