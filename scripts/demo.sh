#!/usr/bin/env bash
# The main job on the bundled example: build the patcher and patchkit,
# install release 1.0 of the example game into a throwaway Wine prefix,
# pack the example patch with release 1.1's files, bind it to the patcher,
# run the bound patcher on the installed game.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/example_game.sh
need_packages native cross

step "build"
build build/demo -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit
export PATCHKIT=$PWD/build/demo/tools/patchkit/patchkit
patchkit=$PATCHKIT
patcher=build/demo/src/driver/patcher

step "build the example game (releases 1.0 and 1.1)"
example_game_build build/demo/game
"$patchkit" version build/demo/game/release-1.0/*.exe build/demo/game/release-1.0/*.dll \
  build/demo/game/release-1.1/*.exe build/demo/game/release-1.1/*.dll

step "install Example Game 1.0 into a throwaway prefix"
prefix=$PWD/build/demo/prefix
rm -rf "$prefix"
example_game_install "$prefix" build/demo/game
export WINEPREFIX=$prefix
game="$prefix/drive_c/Games/Example Game"
(cd "$game" && find . -type f | LC_ALL=C sort)
"$patchkit" reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Example Game'
"$patchkit" log check "$game/uninstall/install.log"

step "pack and bind the example patch"
example_game_pack build/demo/game "$patcher" build/demo/example-patch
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
