#!/bin/sh
# Builds the PE fixtures of the file-version tests from the .rc sources here,
# then derives damaged copies of one of them. Needs the mingw-w64 binutils for
# i686 and x86-64, i686-w64-mingw32-gcc and python3. Run it in this folder.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rc NAME RESID FILEVERSION: a .res with one version resource; the
# FILEVERSION statement wants commas, the string value dots.
rc() {
  commas=$(echo "$3" | tr . ,)
  sed -e "s/@RESID@/$2/" -e "s/@FILEVERC@/$commas/" -e "s/@FILEVER@/$3/" \
    version.rc.in >"$work/$1.rc"
  i686-w64-mingw32-windres "$work/$1.rc" -O res -o "$work/$1.res"
}

# dll32/dll64 NAME RES: a resource-only DLL
dll32() {
  i686-w64-mingw32-windres -J res -i "$2" -O coff -o "$work/$1.o"
  i686-w64-mingw32-ld --dll -e 0 --no-insert-timestamp -s -o "$1" "$work/$1.o"
}
dll64() {
  x86_64-w64-mingw32-windres -J res -i "$2" -O coff -o "$work/$1.o"
  x86_64-w64-mingw32-ld --dll -e 0 --no-insert-timestamp -s -o "$1" "$work/$1.o"
}

rc v32 1 1.0.0.57 && dll32 v32.dll "$work/v32.res"
rc v64 1 65535.0.65535.2 && dll64 v64.dll "$work/v64.res"
rc id2 2 3.1.4.1 && dll32 id2.dll "$work/id2.res"
i686-w64-mingw32-windres strings.rc -O res -o "$work/strings.res" && dll32 noversion.dll "$work/strings.res"
rc game 1 2.5.0.1310
i686-w64-mingw32-windres -J res -i "$work/game.res" -O coff -o "$work/game.o"
i686-w64-mingw32-gcc -Os -nostdlib -Wl,-e,_entry -Wl,--no-insert-timestamp -s -o game.exe entry.c "$work/game.o"

python3 damage.py v32.dll
