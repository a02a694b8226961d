#!/usr/bin/env bash
# The whole patch against unzip: the native patcher (-forced, in a scratch
# prefix) replacing every file of a game built from this machine's files,
# and `unzip -o` of the same archive over the same old tree, in the same
# run, taking turns. Scale points of 1 250, 5 000 and 20 000 files (the
# last about 1 GiB). Per run: wall time and peak resident size
# (/usr/bin/time -v), and for the patcher the moment of its first file
# below the game (bench/shim/first_create.c): from its reading of the version
# file to that moment is the measuring pass (with the checks before it).
#
#   bench/patch_bench.sh [--runs N] [--scales "1250 5000 20000"]
#
# The games and archives are made under $BENCH_WORK (a tmpfs,
# /dev/shm/patch-bench by default) and kept for the next run; delete the
# folder to make them anew. Results: build/bench-results/patch.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_RUNS:-5}
scales="1250 5000 20000"
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --scales) scales=$2; shift ;;
    *) echo "usage: bench/patch_bench.sh [--runs N] [--scales \"1250 5000 20000\"]" >&2; exit 2 ;;
  esac
  shift
done
. scripts/lib.sh
need_packages native bench

work=${BENCH_WORK:-/dev/shm/patch-bench}
results=$root/build/bench-results
mkdir -p "$work" "$results"
step "native build (Release)"
build build/bench-patch -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit
export PATCHKIT=$root/build/bench-patch/tools/patchkit/patchkit
cc -O2 -shared -fPIC -Wall -Wextra -o "$work/first_create.so" bench/shim/first_create.c -ldl

version=1
for n in $scales; do
  if [ "$(cat "$work/s$n/made" 2>/dev/null)" != $version ]; then
    step "making the game of $n files under $work"
    python3 bench/patch_bench.py make "$work" "$n"
    echo $version >"$work/s$n/made"
  fi
done

median() { python3 bench/patch_bench.py median "$@"; }
# field FILE NAME: a figure of /usr/bin/time -v's report.
field() { sed -n "s/^\s*$2: //p" "$1"; }
seconds() { # h:mm:ss.ss or m:ss.ss
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.3f\n", s }' <<<"$1"
}

out=$results/patch.txt
: >"$out"
report() { printf '%s\n' "$*" | tee -a "$out"; }
report "patch bench $(date -u '+%Y-%m-%d %H:%M UTC'), $runs runs each, medians; $(nproc) processors, work on $(df --output=fstype "$work" | tail -n 1)"
report "$(printf '%-7s %7s %9s | %9s %9s %7s %8s | %9s %8s | %6s' files MiB archive patcher measure share 'RSS MiB' unzip 'RSS MiB' ratio)"
for n in $scales; do
  s=$work/s$n
  run=$work/run
  bound=$work/patch-$n
  "$PATCHKIT" bind build/bench-patch/src/driver/patcher "$s/patch.zip" -o "$bound" --force >/dev/null
  p_wall=() p_setup=() p_meas=() p_rss=() u_wall=() u_rss=()
  for r in $(seq "$runs"); do
    rm -rf "$run" && cp -a "$s/pristine" "$run"
    sync
    rc=0
    rm -f "$work/mark"
    WINEPREFIX=$run BENCH_MARK_DIR="$run/drive_c/Game/" BENCH_MARK_OUT=$work/mark /usr/bin/time -v -o "$work/time" \
      env LD_PRELOAD="$work/first_create.so" "$bound" -forced 'C:\Game' </dev/null >/dev/null 2>&1 || rc=$?
    [ $rc = 1 ] || { echo "the patcher ended with $rc on the game of $n files" >&2; exit 1; }
    read -r t0 topen t1 t2 <"$work/mark"
    [ "$t1" != 0 ] || { echo "the patcher created no file below the game" >&2; exit 1; }
    p_wall+=("$(seconds "$(field "$work/time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")")
    # The measuring pass: from the version file's reading (the job follows
    # the applicability checks) to the first target made; its share is of
    # the time from the same start to the end, both passes.
    p_meas+=("$(awk -v a="$topen" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.3f %.4f\n", (b - a) / 1e9, (b - a) / (c - a) }')")
    p_setup+=("$(awk -v a="$t0" -v b="$topen" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }')")
    p_rss+=("$(field "$work/time" 'Maximum resident set size (kbytes)')")
    if [ "$r" = 1 ]; then
      # What the patcher made is what unzip makes: every file the new one.
      mkdir -p "$work/check" && rm -rf "$work/check/game"
      unzip -q -o "$s/patch.zip" 'game/*' -d "$work/check"
      diff -r "$work/check/game" "$run/drive_c/Game" | grep -v '^Only in .*/Game\(/uninstall\)\?: \(omra.inf\|uninstall\|install.log\)' &&
        { echo "the patched game differs from the archive" >&2; exit 1; } || true
      rm -rf "$work/check"
    fi
    rm -rf "$run" && mkdir -p "$run" && cp -a "$s/pristine/drive_c/Game" "$run/game"
    sync
    /usr/bin/time -v -o "$work/time" unzip -o -q "$s/patch.zip" 'game/*' -d "$run" </dev/null >/dev/null
    u_wall+=("$(seconds "$(field "$work/time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")")
    u_rss+=("$(field "$work/time" 'Maximum resident set size (kbytes)')")
  done
  rm -rf "$run"
  pw=$(median "${p_wall[@]}")
  pm=$(median "${p_meas[@]%% *}")
  ps=$(median "${p_meas[@]##* }")
  uw=$(median "${u_wall[@]}")
  report "$(printf '%-7s %7s %9s | %8.2fs %8.3fs %6.1f%% %8.1f | %8.2fs %8.1f | %6.2f' \
    "$(cut -d' ' -f1 "$s/stamp")" "$(( $(cut -d' ' -f3 "$s/stamp") >> 20 ))" "$(( $(stat -c %s "$s/patch.zip") >> 20 ))M" \
    "$pw" "$pm" "$(awk -v x="$ps" 'BEGIN { print x * 100 }')" "$(awk -v x="$(printf '%s\n' "${p_rss[@]}" | sort -n | tail -n 1)" 'BEGIN { print x / 1024 }')" \
    "$uw" "$(awk -v x="$(printf '%s\n' "${u_rss[@]}" | sort -n | tail -n 1)" 'BEGIN { print x / 1024 }')" \
    "$(awk -v a="$pw" -v b="$uw" 'BEGIN { print a / b }')")"
  report "        runs: patcher ${p_wall[*]} s (setup, median: $(median "${p_setup[@]}") s); unzip ${u_wall[*]} s"
done
report "patcher: the whole run (setup, both passes, version file); measure: from its first look into the game (the version file, just before the job) to its first file made there; share: of the time from the same moment to the end; setup: the process's start to that first look; RSS: the largest of the runs; ratio: patcher / unzip"
