#!/usr/bin/env bash
# The example game and its patch: building the game's Windows files, putting
# release 1.0 into a Wine prefix as its installer would, and packing and
# binding the patch to 1.1. Sourced by the demo for its functions, or run as
#   scripts/example_game.sh build OUT
#   scripts/example_game.sh install PREFIX GAME_BUILD [INSTALL_DIR]
#   scripts/example_game.sh pack GAME_BUILD PATCHER OUT
#   scripts/example_game.sh releases GAME_BUILD OUT
# from the repository's root. PATCHKIT names the patchkit to use (default
# build/linux/tools/patchkit/patchkit).

example_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
example_install_dir='C:\Games\Example Game'
# Release 1.0 came out before the patch's files were made: the time rule
# of the patch's settings file needs the installed one to be older.
example_installed_time='2020-03-01 12:00:00 UTC'
example_patch_time='2021-06-01 12:00:00 UTC'
# The files of release 1.0 that 1.1 no longer has (the patch's fileremove
# block lists them), relative to the game's folder.
example_dropped=(data/maps/old/swamp.map data/controls.cfg)

example_patchkit() { "${PATCHKIT:-$example_root/build/linux/tools/patchkit/patchkit}" "$@"; }

# example_game_build OUT: both releases' ExampleGame.exe, engine.dll and
# sound.dll in OUT/release-1.0 and OUT/release-1.1, built with the mingw-w64
# cross compiler (scripts/lib.sh: need_packages cross).
example_game_build() {
  local out=$1
  if ! command -v i686-w64-mingw32-gcc-posix >/dev/null || ! command -v i686-w64-mingw32-windres >/dev/null; then
    echo "example_game_build: the mingw-w64 cross compiler is missing (need_packages cross in scripts/lib.sh)" >&2
    return 1
  fi
  cmake -S "$example_root/examples/game" -B "$out" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$example_root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >"$out.log" 2>&1 &&
    cmake --build "$out" -j"${JOBS:-$(nproc)}" >>"$out.log" 2>&1 ||
    { tail -n 30 "$out.log" >&2; echo "example_game_build: the build failed (log: $out.log)" >&2; return 1; }
}

# The host directory of a C:\ path in PREFIX.
example_host_path() {
  local prefix=$1 windows=$2
  case $windows in
    [Cc]:\\*) ;;
    *) echo "example_game: $windows is not a path on drive C:" >&2; return 1 ;;
  esac
  local rest=${windows:3}
  printf '%s/drive_c/%s' "$prefix" "${rest//\\//}"
}

# A path as .reg files and install-log records write it: backslashes doubled.
example_escaped() { local s=${1//\\/\\\\}; printf '%s' "${s//\"/\\\"}"; }

# example_game_install PREFIX GAME_BUILD [INSTALL_DIR]: release 1.0 into the
# Wine prefix PREFIX (made when missing; a Wine prefix's own files are
# left as they are): its files below INSTALL_DIR (default C:\Games\Example
# Game), the registry entries of game.reg and an install log that lists
# them for the uninstall. The maker's sound library, which release 1.1 comes
# to share, is put below Common Files as the maker's other game would have
# left it: counted once in SharedDLLs, in no log of this game.
example_game_install() {
  local prefix=$1 build=$2 windows_dir=${3:-$example_install_dir}
  local release="$build/release-1.0" game common
  game=$(example_host_path "$prefix" "$windows_dir") || return 1
  common=$(example_host_path "$prefix" 'C:\Program Files\Common Files\Corvexa')
  for f in ExampleGame.exe engine.dll sound.dll; do
    [ -f "$release/$f" ] || { echo "example_game_install: $release/$f is missing (example_game_build first)" >&2; return 1; }
  done
  if [ -e "$game" ]; then
    echo "example_game_install: $game exists already" >&2
    return 1
  fi
  # The hive files are written from here: a Wine server of the prefix
  # would write its own copy over them when it ends.
  if command -v wineserver >/dev/null && [ -f "$prefix/system.reg" ]; then
    WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  fi

  mkdir -p "$game/uninstall" "$common" || return 1
  cp -R "$example_root/examples/game/files/." "$game/" &&
    cp "$example_root/examples/game/omra.inf" "$release/ExampleGame.exe" "$release/engine.dll" "$game/" &&
    cp "$release/sound.dll" "$common/" || return 1
  find "$game" "$common/sound.dll" -exec touch -d "$example_installed_time" {} + || return 1

  # game.reg with the install directory for its placeholder (both as .reg
  # text writes them, each backslash twice).
  local reg text
  text=$(<"$example_root/examples/game/game.reg") || return 1
  reg=$(mktemp) || return 1
  printf '%s\n' "${text//"$(example_escaped "$example_install_dir")"/"$(example_escaped "$windows_dir")"}" >"$reg"
  WINEPREFIX=$prefix example_patchkit reg import "$reg"
  local rc=$?
  rm -f "$reg"
  [ $rc -eq 0 ] || return 1

  # The installer's log: what it made, oldest first, so that the uninstall
  # (newest first) takes the files before their folders and the registry last.
  local log="$windows_dir\\uninstall\\install.log"
  local add=(example_patchkit log add "$(example_host_path "$prefix" "$log")")
  WINEPREFIX=$prefix example_patchkit log create "$(example_host_path "$prefix" "$log")" || return 1
  local hklm='HKEY_LOCAL_MACHINE\SOFTWARE'
  local records=(
    "regdeletekey::\"$(example_escaped "$hklm\\Corvexa\\Example Game")\""
    "regdeletekey::\"$(example_escaped "$hklm\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ExampleGame.exe")\""
    "regdeletekey::\"$(example_escaped "$hklm\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example Game")\""
    "delete::\"$(example_escaped "$windows_dir")\""
  )
  local rel
  while IFS= read -r rel; do
    records+=("delete::\"$(example_escaped "$windows_dir\\${rel//\//\\}")\"")
  done < <(cd "$game" && find . -mindepth 1 ! -path ./uninstall/install.log | sed 's|^\./||' | LC_ALL=C sort)
  for r in "${records[@]}"; do
    WINEPREFIX=$prefix "${add[@]}" "$r" || return 1
  done
}

# example_game_pack GAME_BUILD PATCHER OUT: the patch's archive (the payload
# folder with release 1.1's program, engine and sound library) bound to
# PATCHER as OUT; the archive itself is OUT.zip. Entries are sorted and
# dated alike, so the same tree gives the same bytes.
example_game_pack() {
  local build=$1 patcher=$2 out
  out=$(realpath -m "$3") || return 1
  local release="$build/release-1.1" stage
  stage=$(mktemp -d) || return 1
  rm -f "$out.zip" "$out.zip.part"
  cp -R "$example_root/examples/patch/payload/." "$stage/" &&
    cp "$release/ExampleGame.exe" "$release/engine.dll" "$release/sound.dll" "$stage/" &&
    find "$stage" -exec touch -d "$example_patch_time" {} + &&
    (cd "$stage" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$out.zip.part") &&
    mv "$out.zip.part" "$out.zip"
  local rc=$?
  rm -rf "$stage" "$out.zip.part"
  [ $rc -eq 0 ] || { echo "example_game_pack: the archive could not be made" >&2; return 1; }
  example_patchkit bind "$patcher" "$out.zip" -o "$out" --force
}

# example_game_releases GAME_BUILD OUT: the game's folder as each release
# ships it, in OUT/1.0 and OUT/1.1 (release 1.1: the patch's files over
# 1.0's less the files it drops, its program and engine, and its version
# file), for patchkit make.
# The maker's shared sound library lives outside the game's folder and is
# in neither. The files carry the release dates of the example.
example_game_releases() {
  local build=$1 out=$2
  for r in 1.0 1.1; do
    for f in ExampleGame.exe engine.dll; do
      [ -f "$build/release-$r/$f" ] || { echo "example_game_releases: $build/release-$r/$f is missing (example_game_build first)" >&2; return 1; }
    done
  done
  rm -rf "$out/1.0" "$out/1.1" && mkdir -p "$out/1.0" "$out/1.1" || return 1
  cp -R "$example_root/examples/game/files/." "$out/1.0/" &&
    cp "$example_root/examples/game/omra.inf" "$build/release-1.0/ExampleGame.exe" "$build/release-1.0/engine.dll" "$out/1.0/" &&
    find "$out/1.0" -exec touch -d "$example_installed_time" {} + || return 1
  cp -R "$out/1.0/." "$out/1.1/" &&
    cp -R "$example_root/examples/patch/payload/." "$out/1.1/" && rm -rf "$out/1.1/ldl" &&
    (cd "$out/1.1" && rm -f "${example_dropped[@]}" && rmdir data/maps/old) &&
    cp "$build/release-1.1/ExampleGame.exe" "$build/release-1.1/engine.dll" "$out/1.1/" &&
    sed -e 's/^Version=1\.00$/Version=1.10/' -e 's/^VersionName=.*/VersionName=Second release/' \
      "$example_root/examples/game/omra.inf" >"$out/1.1/omra.inf" &&
    find "$out/1.1" -newer "$out/1.0/omra.inf" -exec touch -d "$example_patch_time" {} +
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  case "${1:-} $#" in
    "build 2") example_game_build "$2" ;;
    "install 3" | "install 4") example_game_install "${@:2}" ;;
    "pack 4") example_game_pack "${@:2}" ;;
    "releases 3") example_game_releases "${@:2}" ;;
    *)
      echo "usage: $0 build OUT | install PREFIX GAME_BUILD [INSTALL_DIR] | pack GAME_BUILD PATCHER OUT | releases GAME_BUILD OUT" >&2
      exit 2
      ;;
  esac
fi
