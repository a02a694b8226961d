#!/usr/bin/env bash
# The main job on the bundled example: build the patcher and patchkit, pack
# the example patch's payload, bind it to the patcher, run the bound patcher.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages native

step "build"
build build/demo -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit
patchkit=build/demo/tools/patchkit/patchkit
patcher=build/demo/src/driver/patcher

step "pack the example payload"
rm -f build/demo/payload.zip
(cd examples/patch/payload && zip -q -r -X ../../../build/demo/payload.zip .)
unzip -l build/demo/payload.zip

step "bind"
"$patchkit" bind "$patcher" build/demo/payload.zip -o build/demo/example-patch --force
echo "archive offset: $("$patchkit" offset build/demo/example-patch) (patcher size: $(stat -c %s "$patcher"))"

step "what the patcher will read from its archive"
"$patchkit" list build/demo/example-patch
rm -rf build/demo/scripts && mkdir -p build/demo/scripts
"$patchkit" extract build/demo/example-patch build/demo/scripts 'ldl\*' --recurse
echo "language file for this system: $("$patchkit" ldl language build/demo/scripts)"
"$patchkit" ldl texts build/demo/scripts

step "run the bound patcher"
rc=0
build/demo/example-patch </dev/null || rc=$?
echo "patcher exit code: $rc"
exit "$rc"
