#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# a bounded time on its seed corpus. Any finding fails the run. The archive
# target also runs as a 32-bit program: the decoder has a loop of its own for
# 32-bit machines, which is what the Windows build runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${FUZZ_SECONDS:-60}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
need_packages fuzz fuzz32
configure() { # build dir, extra flags
  cmake -S . -B "$1" -G "Unix Makefiles" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHER_SANITIZE=ON -DPATCHER_FUZZ=ON -DPATCHER_TESTS=OFF >/dev/null
}
configure build/fuzz ""
configure build/fuzz32 -m32
cmake --build build/fuzz -j"$(nproc)" >build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; exit 1; }
cmake --build build/fuzz32 -j"$(nproc)" --target archive_fuzz >build/fuzz32.log 2>&1 || { tail -n 40 build/fuzz32.log; exit 1; }
# One target per core at a time; each runs for the same bounded time.
run_one() { # build dir, target
  local dir=$1 name=$2 seeds=fuzz/corpus/${2%_fuzz} work=$1/corpus-${2%_fuzz} label=$2
  [ "$dir" = build/fuzz32 ] && label="$name (32-bit)"
  mkdir -p "$work"
  local dict=fuzz/${name%_fuzz}.dict
  if ./"$dir"/fuzz/"$name" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/$name"- $( [ -f "$dict" ] && echo "-dict=$dict" ) \
      "$work" $( [ -d "$seeds" ] && echo "$seeds" ) 2>"$dir/$name".log; then
    echo "fuzzed $label for ${seconds}s: no finding"
  else
    echo "fuzz target $label found a fault:"; tail -n 40 "$dir/$name".log; return 1
  fi
}
pids=() failed=0
for run in $(for src in fuzz/*_fuzz.cpp; do echo "build/fuzz:$(basename "$src" .cpp)"; done) build/fuzz32:archive_fuzz; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 1; done
  run_one "${run%%:*}" "${run#*:}" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
