#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, replays every
# input that once found a fault, then runs each target for a bounded time
# on its committed corpus. Any finding fails the run. The archive and
# delta targets also run as 32-bit programs, which is what the Windows
# build runs: the inflater has a loop of its own for 32-bit machines, and
# the delta decoder's 64-bit sizes meet a 32-bit size_t.
#
#   scripts/fuzz.sh [--long] [--merge] [TARGET...]
#
# FUZZ_SECONDS sets the time per target (60 by default, 1500 with --long),
# JOBS how many run at a time (one per processor).
# --merge folds what the runs learned into fuzz/corpus/TARGET/, minimised.
# TARGET names (ldl, hive, archive, pe_version, delta) limit the run to those.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
long=0 merge=0 only=()
for arg in "$@"; do
  case $arg in
    --long) long=1 ;;
    --merge) merge=1 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $arg" >&2; exit 2 ;;
    *) only+=("${arg%_fuzz}") ;;
  esac
done
seconds=${FUZZ_SECONDS:-$([ $long = 1 ] && echo 1500 || echo 60)}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
need_packages fuzz fuzz32

# The longest input per target, so that the fuzzers reach the limits the
# documents set rather than libFuzzer's default of 4 KiB:
# - ldl: 256 KiB. Past the block limit several times over (4096 blocks,
#   then one per 16 bytes: blocks of 8 bytes meet it in a 66 KB script), the
#   32-level nesting limit in any shape, many 4095-byte header tokens, and
#   twice the 120 KB script that once made reading quadratic. The 4 MiB file
#   limit is a size check, left to the unit tests.
# - hive: 512 KiB, a whole user.reg or userdef.reg of a Wine prefix with
#   room to grow, and hex values continued over thousands of lines.
# - archive: 256 KiB, several entries with names of the full path length
#   and data that crosses the reader's 64 KiB chunks four times.
# - pe_version: 128 KiB, the headers and a resource section of a game's
#   executable (icons, dialogs and the version block) whole.
# - delta: 128 KiB, an old file of up to 64 KiB (its length is the input's
#   first two bytes) and a delta of several blocks against it.
max_len() {
  case $1 in
    ldl) echo 262144 ;;
    hive) echo 524288 ;;
    archive) echo 262144 ;;
    pe_version) echo 131072 ;;
    delta) echo 131072 ;;
    *) echo 65536 ;;
  esac
}
# An input that takes longer than this is a finding too: every reader here
# is linear, and the largest input takes well under a second.
timeout=20
common=(-timeout="$timeout" -rss_limit_mb=2048)

fuzz_build() { # build dir, extra flags, build args...
  local dir=$1 flags=$2; shift 2
  build "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHER_SANITIZE=ON -DPATCHER_FUZZ=ON -DPATCHER_TESTS=OFF -- "$@"
}
fuzz_build build/fuzz ""
fuzz_build build/fuzz32 -m32 --target archive_fuzz --target delta_fuzz

runs=()
for src in fuzz/*_fuzz.cpp; do
  t=$(basename "$src" _fuzz.cpp)
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$t"; then continue; fi
  runs+=("build/fuzz:$t")
  case $t in archive|delta) runs+=("build/fuzz32:$t") ;; esac
done
[ ${#runs[@]} -gt 0 ] || { echo "fuzz.sh: no target named ${only[*]}" >&2; exit 2; }

label() { [ "$1" = build/fuzz32 ] && echo "$2_fuzz (32-bit)" || echo "$2_fuzz"; }

# Every input that ever found a fault, run once each, so that a fault that
# comes back fails deterministically before any fuzzing.
replay() { # build dir, target
  local dir=$1 t=$2 bin=$1/fuzz/$2_fuzz bad=0 n=0 f
  for f in fuzz/regressions/"$t"/*; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    if ! "$bin" "${common[@]}" "$f" >"$dir/replay-$t.log" 2>&1; then
      echo "regression in $(label "$dir" "$t"): $f"
      sed -n '/runtime error\|^==[0-9]*==.*ERROR\|^ALARM:/,$p' "$dir/replay-$t.log" | head -n 20; bad=1
    fi
  done
  [ $bad = 0 ] && [ $n -gt 0 ] && echo "replayed $n regression inputs on $(label "$dir" "$t"): no fault"
  return $bad
}

fuzz_one() { # build dir, target, whether its regressions passed
  local dir=$1 t=$2 ok=$3 bin=$1/fuzz/$2_fuzz work=$1/corpus-$2 log=$1/$2_fuzz.log
  local inputs=(fuzz/corpus/"$t")
  # Passing regression inputs seed the run too; a failing one would only
  # stop it at the start.
  [ "$ok" = 1 ] && [ -d fuzz/regressions/"$t" ] && inputs+=(fuzz/regressions/"$t")
  mkdir -p "$work"
  local opts=("${common[@]}" -max_len="$(max_len "$t")" -max_total_time="$seconds" -print_final_stats=1
    -artifact_prefix="$dir/$t-")
  [ -f fuzz/"$t".dict ] && opts+=(-dict=fuzz/"$t".dict)
  # A long run goes on past a finding (each job in a child process), so a
  # known fault does not end it in its first minutes.
  [ $long = 1 ] && opts+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  rm -f "$dir/$t"-crash-* "$dir/$t"-timeout-* "$dir/$t"-oom-* "$dir/$t"-leak-*
  local start=$SECONDS rc=0 execs
  "$bin" "${opts[@]}" "$work" "${inputs[@]}" >"$log" 2>&1 || rc=$?
  if [ $long = 1 ]; then
    execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  else
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  fi
  local found; found=$(ls "$dir/$t"-crash-* "$dir/$t"-timeout-* "$dir/$t"-oom-* "$dir/$t"-leak-* 2>/dev/null || true)
  if [ $rc = 0 ] && [ -z "$found" ]; then
    echo "fuzzed $(label "$dir" "$t") for $((SECONDS - start))s: no finding (${execs:-?} runs)"
  else
    echo "fuzz target $(label "$dir" "$t") found a fault after $((SECONDS - start))s (${execs:-?} runs):"
    [ -n "$found" ] && printf '  %s\n' $found
    sed -n '/runtime error\|^==[0-9]*==.*ERROR\|^ALARM:/,$p' "$log" | grep -v NEW_FUNC | head -n 30; return 1
  fi
}

# The committed corpus rebuilt from itself and this run's finds: the
# hand-made seeds (named files) stay, and of the rest only inputs that add
# coverage are kept, under libFuzzer's content-hash names. Where keeping
# every new hit count would take more than 2 MiB (the hive target's inputs
# are mostly copies of a 24 KB Wine hive), only new edges count.
corpus_budget=$((2 * 1024 * 1024))
is_learned() { [[ $(basename "$1") =~ ^[0-9a-f]{40}$ ]]; }
merge_one() { # target
  local t=$1 bin=build/fuzz/fuzz/$1_fuzz keep=build/fuzz/merge-$1 f features
  local inputs=(fuzz/corpus/"$t" build/fuzz/corpus-"$t")
  [ -d build/fuzz32/corpus-"$t" ] && inputs+=(build/fuzz32/corpus-"$t")
  for features in -use_counters=1 -use_counters=0; do
    rm -rf "$keep"; mkdir -p "$keep"
    for f in fuzz/corpus/"$t"/*; do is_learned "$f" || cp -p "$f" "$keep"/; done
    "$bin" "${common[@]}" -max_len="$(max_len "$t")" "$features" -merge=1 "$keep" "${inputs[@]}" \
      >build/fuzz/merge-"$t".log 2>&1 || { echo "merge of $t failed:"; tail -n 20 build/fuzz/merge-"$t".log; return 1; }
    local learned=0
    for f in "$keep"/*; do is_learned "$f" && learned=$((learned + $(stat -c %s "$f"))); done
    [ $learned -le $corpus_budget ] && break
  done
  for f in fuzz/corpus/"$t"/*; do is_learned "$f" && rm "$f"; done
  for f in "$keep"/*; do is_learned "$f" && mv "$f" fuzz/corpus/"$t"/; done
  echo "corpus $t: $(find fuzz/corpus/"$t" -type f | wc -l) files, $(du -sb fuzz/corpus/"$t" | cut -f1) bytes," \
    "$([ "$features" = -use_counters=1 ] && echo "every new hit count kept" || echo "new edges only")"
}

failed=0
declare -A passed
for run in "${runs[@]}"; do
  dir=${run%%:*} t=${run#*:}
  if replay "$dir" "$t"; then passed[$run]=1; else passed[$run]=0; failed=1; fi
done
# $JOBS targets at a time; each runs for the same bounded time.
pids=()
for run in "${runs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  fuzz_one "${run%%:*}" "${run#*:}" "${passed[$run]}" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ $merge = 1 ]; then
  for run in "${runs[@]}"; do
    [ "${run%%:*}" = build/fuzz ] && { merge_one "${run#*:}" || failed=1; }
  done
fi
exit $failed
