#!/usr/bin/env bash
# Builds both builds and runs every test of both: the native build, the
# native build again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the 32-bit Windows build under Wine. Installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

. scripts/lib.sh
need_packages native windows peers

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >"$dir.log" 2>&1 || { tail -n 60 "$dir.log"; exit 1; }
}

step "native build"
build build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "native tests"
ctest --test-dir build/linux --output-on-failure -j"$jobs"

step "sanitizer build"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DPATCHER_SANITIZE=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  scripts/fuzz.sh
fi

step "Windows build"
build build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release
step "Windows tests under Wine"
run_under_wine build/win32 ctest --test-dir build/win32 --output-on-failure -j"$jobs"
