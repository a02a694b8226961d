#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# a bounded time on its seed corpus. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${FUZZ_SECONDS:-60}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
need_packages fuzz
cmake -S . -B build/fuzz -G "Unix Makefiles" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHER_SANITIZE=ON -DPATCHER_FUZZ=ON -DPATCHER_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" >build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; exit 1; }
# One target per core at a time; each runs for the same bounded time.
run_one() {
  local name=$1 seeds=fuzz/corpus/${1%_fuzz} work=build/fuzz/corpus-${1%_fuzz}
  mkdir -p "$work"
  if ./build/fuzz/fuzz/"$name" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=2048 \
      -artifact_prefix=build/fuzz/"$name"- "$work" $( [ -d "$seeds" ] && echo "$seeds" ) 2>build/fuzz/"$name".log; then
    echo "fuzzed $name for ${seconds}s: no finding"
  else
    echo "fuzz target $name found a fault:"; tail -n 40 build/fuzz/"$name".log; return 1
  fi
}
pids=() names=() failed=0
for src in fuzz/*_fuzz.cpp; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 1; done
  name=$(basename "$src" .cpp)
  run_one "$name" & pids+=($!) names+=("$name")
done
for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=1; done
exit $failed
