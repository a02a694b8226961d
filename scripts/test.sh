#!/usr/bin/env bash
# Builds both builds and runs every test of both: the native build, the
# native build again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the 32-bit Windows build under Wine. Installs only what is missing.
# JOBS sets the jobs of every build and test run (one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. scripts/lib.sh
need_packages native windows peers sign

step "native build"
build build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "native tests"
ctest --test-dir build/linux --output-on-failure -j"$JOBS"

step "sanitizer build"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DPATCHER_SANITIZE=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$JOBS"

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  scripts/fuzz.sh
fi

step "Windows build"
build build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release
step "Windows tests under Wine"
run_under_wine build/win32 ctest --test-dir build/win32 --output-on-failure -j"$JOBS"
