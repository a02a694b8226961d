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
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  seeds=fuzz/corpus/${name%_fuzz}
  work=build/fuzz/corpus-${name%_fuzz}
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  ./build/fuzz/fuzz/"$name" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/"$name"- "$work" $( [ -d "$seeds" ] && echo "$seeds" ) 2>build/fuzz/"$name".log \
    || { tail -n 40 build/fuzz/"$name".log; exit 1; }
done
