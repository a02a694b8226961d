#!/usr/bin/env bash
# The main job on the bundled example: build the patcher and patchkit,
# install release 1.0 of the example game into a throwaway Wine prefix,
# pack the example patch with release 1.1's files, bind it to the patcher,
# run the bound patcher on the installed game and show what it changed.
# With Wine on the machine the Windows patcher.exe patches a second copy in
# a prefix of its own, and both results are compared.
#
#   scripts/demo.sh [--no-windows] [--sign]
#
# --sign signs the bound patcher.exe with a throwaway certificate made for
# the run (osslsigncode, installed when missing), verifies the signature
# and runs the signed patcher under Wine (docs/signing.md).
#
# The native patcher is answered on its standard input ("y" to the welcome
# question), so the run shows what a user reads; patcher.exe runs with
# -forced, the automatic updater's way, which asks nothing and shows no
# message box (there is nobody at the virtual screen to answer one).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/example_game.sh

windows=1 sign=0
for arg in "$@"; do
  case $arg in
    --no-windows) windows=0 ;;
    --sign) sign=1 ;;
    *) echo "usage: scripts/demo.sh [--no-windows] [--sign]" >&2; exit 2 ;;
  esac
done
need_packages native cross
[ $sign = 1 ] && need_packages sign
if [ $windows = 1 ] && ! { command -v wine && command -v wineserver && command -v Xvfb && command -v i686-w64-mingw32-g++-posix; } >/dev/null; then
  echo "(Wine, Xvfb or the mingw-w64 C++ compiler is missing: only the native patcher runs; need_packages windows in scripts/lib.sh adds them)"
  windows=0
fi
started=$SECONDS
out=build/demo

step "build"
build $out -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit
export PATCHKIT=$PWD/$out/tools/patchkit/patchkit
patchkit=$PATCHKIT
patcher=$out/src/driver/patcher
echo "native: $patcher"
if [ $windows = 1 ]; then
  build $out-win32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPATCHER_TESTS=OFF -- --target patcher
  echo "Windows: $out-win32/src/driver/patcher.exe"
fi

step "build the example game (releases 1.0 and 1.1)"
example_game_build $out/game
"$patchkit" version $out/game/release-1.0/*.exe $out/game/release-1.0/*.dll \
  $out/game/release-1.1/*.exe $out/game/release-1.1/*.dll

# Each copy of the game gets a prefix of its own. With Wine a real prefix
# is made once (about ten seconds) and copied, so that both patchers start
# from the same folders and hive; without it a bare drive_c is enough for
# the native patcher.
rm -rf $out/prefix $out/prefix-wine $out/prefix-base
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ $windows = 1 ]; then
  step "make a fresh Wine prefix"
  WINEPREFIX=$PWD/$out/prefix-base wine wineboot -i </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$PWD/$out/prefix-base wineserver -w </dev/null >/dev/null 2>&1 || true
  [ -f $out/prefix-base/system.reg ] || { echo "the Wine prefix could not be made" >&2; exit 1; }
  cp -a $out/prefix-base $out/prefix
  cp -a $out/prefix-base $out/prefix-wine
  rm -rf $out/prefix-base
fi

step "install Example Game 1.0 into a throwaway prefix"
prefix=$PWD/$out/prefix
example_game_install "$prefix" $out/game
[ $windows = 1 ] && example_game_install "$PWD/$out/prefix-wine" $out/game
export WINEPREFIX=$prefix
game="$prefix/drive_c/Games/Example Game"
(cd "$game" && find . -type f | LC_ALL=C sort)
"$patchkit" log check "$game/uninstall/install.log"

step "pack and bind the example patch"
example_game_pack $out/game "$patcher" $out/example-patch

# The example patch with deltas: the program and its engine ship as the
# difference from release 1.0's files (docs/delta.md), each copy naming its
# delta entry; the archive is packed again without their whole files and
# bound once more. make's own line per file gives the delta's and the
# whole file's deflated size.
delta_example_patch() {
  local stage f zip=$PWD/$out/example-patch.zip
  stage=$(mktemp -d)
  (cd "$stage" && unzip -q "$zip")
  mkdir -p "$stage/delta"
  for f in ExampleGame.exe engine.dll; do
    printf '%-16s ' "$f"
    "$patchkit" delta make $out/game/release-1.0/$f $out/game/release-1.1/$f -o "$stage/delta/$f" | grep "^delta "
    rm "$stage/$f"
    sed -i "s|^\(\s*\)string src \"$f\"|&\n\1string delta \"delta/$f\"|" "$stage/ldl/string.ldl"
  done
  grep -n 'string delta' "$stage/ldl/string.ldl"
  find "$stage" -exec touch -d "$example_patch_time" {} +
  rm -f "$zip"
  (cd "$stage" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$zip")
  rm -rf "$stage"
  "$patchkit" bind "$patcher" $out/example-patch.zip -o $out/example-patch --force
}
step "the example patch with deltas (the program and its engine)"
delta_example_patch
echo "archive offset: $("$patchkit" offset $out/example-patch) (patcher size: $(stat -c %s "$patcher"))"
"$patchkit" list $out/example-patch
rm -rf $out/scripts && mkdir -p $out/scripts
"$patchkit" extract $out/example-patch $out/scripts 'ldl\*' --recurse >/dev/null
echo "language file for this system: $("$patchkit" ldl language $out/scripts)"
"$patchkit" ldl texts $out/scripts
if [ $windows = 1 ]; then
  "$patchkit" bind $out-win32/src/driver/patcher.exe $out/example-patch.zip -o $out/example-patch.exe --force
fi
if [ $sign = 1 ]; then
  step "sign the bound patcher.exe (a throwaway certificate)"
  if [ $windows = 1 ]; then
    rm -rf $out/sign && mkdir -p $out/sign
    openssl req -x509 -newkey rsa:2048 -nodes -keyout $out/sign/key.pem -out $out/sign/cert.pem -days 2 \
      -subj "/CN=Example Game Test Signer" 2>/dev/null
    osslsigncode sign -certs $out/sign/cert.pem -key $out/sign/key.pem -n "Example Game update" \
      -in $out/example-patch.exe -out $out/sign/example-patch.exe >/dev/null
    mv $out/sign/example-patch.exe $out/example-patch.exe
    osslsigncode verify -CAfile $out/sign/cert.pem $out/example-patch.exe | grep -E 'Subject:|Signature verification'
    "$patchkit" check $out/example-patch.exe
  else
    echo "(only a Windows patcher carries a signature, and Wine is missing here)"
  fi
  "$patchkit" check $out/example-patch | tail -n 1
fi

# snapshot PREFIX DIR: what a patch can change, one file per kind, with
# nothing in it that differs from run to run except by the patch: the files'
# sizes, digests and versions (not their times), the install log's records
# without their time stamps, the registry keys of the game, and each
# shortcut's content.
snapshot() {
  local prefix=$1 dir=$2 root f
  rm -rf "$dir" && mkdir -p "$dir"
  root="$prefix/drive_c"
  : >"$dir/files"
  for f in "Games/Example Game" "Program Files/Common Files/Corvexa"; do
    (cd "$root" && find "$f" -type f ! -path '*/uninstall/install.log' | LC_ALL=C sort) |
      while IFS= read -r f; do
        printf '%s\t%s\t%.12s\t%s\n' "$f" "$(stat -c %s "$root/$f")" "$(sha256sum <"$root/$f")" \
          "$("$patchkit" version "$root/$f" | cut -d' ' -f1)"
      done >>"$dir/files"
  done
  WINEPREFIX=$prefix "$patchkit" log dump "$prefix/drive_c/Games/Example Game/uninstall/install.log" |
    cut -f2- >"$dir/log"
  for key in 'SOFTWARE\Corvexa' 'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Example Game' \
             'SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\ExampleGame.exe'; do
    WINEPREFIX=$prefix "$patchkit" reg export "HKLM\\$key" | tail -n +3
  done >"$dir/registry"
  WINEPREFIX=$prefix "$patchkit" reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs' \
    'C:\Program Files\Common Files\Corvexa\sound.dll' >>"$dir/registry"
  : >"$dir/shortcuts"
  local menu
  # A bare prefix has no users folder before the patch makes the menu.
  menu=$(find "$prefix/drive_c/users" -type d -path '*/Start Menu/Programs/Corvexa' 2>/dev/null | head -n 1 || true)
  if [ -n "$menu" ]; then
    (cd "$menu" && find . -type f | LC_ALL=C sort) | while IFS= read -r f; do
      printf '%s\n' "${f#./}"
      "$patchkit" link show "$menu/$f" | sed 's/^/    /'
    done >"$dir/shortcuts"
  fi
}

# changes BEFORE AFTER: each file that came or changed with its size,
# digest and version before and after; then the lines of the other kinds
# that went and came.
changes() {
  local kind lines
  echo "--- files (size, sha-256, version: before -> after)"
  awk -F '\t' 'NR == FNR { was[$1] = $2 " " $3 " " $4; next }
       { now = $2 " " $3 " " $4
         if (!($1 in was)) printf "  %-46s %-28s -> %s\n", $1, "(none)", now
         else if (was[$1] != now) printf "  %-46s %-28s -> %s\n", $1, was[$1], now }' "$1/files" "$2/files"
  for kind in log registry shortcuts; do
    printf -- '--- %s\n' "$kind"
    lines=$(diff "$1/$kind" "$2/$kind" | grep '^[<>]' | sed 's/^</  was:/; s/^>/  now:/' || true)
    printf '%s\n' "${lines:-  (no change)}"
  done
}

snapshot "$prefix" $out/state-before
step "the game before the patch"
echo "files (size, sha-256, version):"
awk -F '\t' '{ printf "  %-46s %7s %s %s\n", $1, $2, $3, $4 }' $out/state-before/files
echo "registry:"; sed 's/^/  /' $out/state-before/registry

step "run the native patcher (answering y on its standard input)"
rc=0
printf 'y\n' | $out/example-patch || rc=$?
echo "native patcher exit code: $rc (1: patched, 2: patched, restart needed)"
[ $rc = 1 ] || [ $rc = 2 ] || { echo "the native patcher did not patch the game" >&2; exit 1; }

snapshot "$prefix" $out/state-native
step "what the patch changed"
changes $out/state-before $out/state-native
echo "--- version file"
sed 's/^/  /' "$game/omra.inf"

if [ $windows = 1 ]; then
  step "run patcher.exe under Wine on the second copy (-forced)"
  export WINEPREFIX=$PWD/$out/prefix-wine
  xvfb_pid=""
  [ -n "${DISPLAY:-}" ] || start_xvfb
  wrc=0
  wine "$out/example-patch.exe" -forced </dev/null >/dev/null 2>&1 || wrc=$?
  # The hive reaches system.reg only when the prefix's server ends.
  wineserver -w </dev/null >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  echo "patcher.exe exit code: $wrc"
  snapshot "$WINEPREFIX" $out/state-wine

  step "the native patcher and patcher.exe left the same result"
  echo "(left out of the comparison: file times and the install log's time stamps, which are the"
  echo " moments of each run; the install log file itself, scrambled with those stamps)"
  same=1
  for kind in files log registry shortcuts; do
    if diff -u --label "$kind (native)" --label "$kind (Windows)" $out/state-native/$kind $out/state-wine/$kind; then
      echo "$kind: the same ($(wc -l <$out/state-native/$kind) lines)"
    else
      same=0
    fi
  done
  cmp -s "$game/omra.inf" "$WINEPREFIX/drive_c/Games/Example Game/omra.inf" && echo "omra.inf: the same" ||
    { echo "omra.inf differs"; same=0; }
  [ "$rc" = "$wrc" ] && echo "exit codes: both $rc" || { echo "exit codes differ: $rc and $wrc"; same=0; }
  [ $same = 1 ] || { echo "the two builds left different results" >&2; exit 1; }
fi

step "done in $((SECONDS - started)) s"
