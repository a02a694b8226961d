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

# The files release 1.1 drops (the patch's fileremove block): a player
# remaps a key in one of them before the patch, so that one stays; the
# other, untouched, goes and takes its emptied folder with it.
dropped_edit() {
  local game=$1
  sed -i 's/^Fire=Space$/Fire=Ctrl/' "$game/data/controls.cfg"
}
dropped_show() {
  local game=$1 f
  for f in "${example_dropped[@]}"; do
    if [ -f "$game/$f" ]; then echo "  $f: kept"; else echo "  $f: removed"; fi
  done
  [ ! -e "$game/data/maps/old" ] && echo "  data/maps/old: removed, left empty" || echo "  data/maps/old: still there"
  [ ! -e "$game/data/maps/old" ] && [ -f "$game/data/controls.cfg" ] && grep -q '^Fire=Ctrl$' "$game/data/controls.cfg" ||
    { echo "the patch did not remove the untouched file and keep the edited one" >&2; return 1; }
}
step "a player edits data/controls.cfg, a file release 1.1 drops"
dropped_edit "$game"
[ $windows = 1 ] && dropped_edit "$PWD/$out/prefix-wine/drive_c/Games/Example Game"
diff <(sed 's/Fire=Ctrl/Fire=Space/' "$game/data/controls.cfg") "$game/data/controls.cfg" | sed 's/^/  /' || true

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
step "the files release 1.1 drops, after the native patcher"
dropped_show "$game"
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
  step "the files release 1.1 drops, after patcher.exe"
  dropped_show "$WINEPREFIX/drive_c/Games/Example Game"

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

# --- a cancelled patch leaves the game as it was ----------------------------
# A fresh copy of the old game, the same native patcher: y to the welcome
# question, then the status window's Cancel (Ctrl-C, sent half way through
# the performing pass by bench/shim/first_create.c, which holds the pass a
# moment so the question is answered first) and y to "cancel?". The
# rollback puts every file back; the listing after the run is the one
# before it, file and folder times included. patcher.exe is left out here:
# it runs -forced, where there is no window to press Cancel in.
# Every file and folder with its size, mode and write time, to the 100 ns
# that Windows keeps times in (the patcher sets them in that unit).
times_listing() {
  (cd "$1" && find . -printf '%p %s %m %TY-%Tm-%Td %TT\n' | sed 's/\(\.[0-9]\{7\}\)[0-9]*$/\1/' | LC_ALL=C sort)
}
cancelled_patch() {
  local cprefix=$PWD/$out/prefix-cancel cgame crc=0 n
  rm -rf "$cprefix"
  example_game_install "$cprefix" $out/game
  cgame="$cprefix/drive_c/Games/Example Game"
  cc -O2 -shared -fPIC -o $out/first_create.so bench/shim/first_create.c -ldl
  snapshot "$cprefix" $out/state-cancel-before
  times_listing "$cgame" >$out/times-cancel-before
  # The journal is the first file the pass makes; Cancel comes as the
  # fourth of the game's eight files is made.
  n=5
  printf 'y\ny\n' | WINEPREFIX=$cprefix LD_PRELOAD=$PWD/$out/first_create.so BENCH_MARK_DIR="$cgame/" \
    BENCH_KILL_AFTER=$n BENCH_KILL_SIGNAL=2 $out/example-patch || crc=$?
  echo "native patcher exit code: $crc (0: not patched)"
  snapshot "$cprefix" $out/state-cancel-after
  times_listing "$cgame" >$out/times-cancel-after
  echo "files (size, sha-256, version) after the cancelled run:"
  awk -F '\t' '{ printf "  %-46s %7s %s %s\n", $1, $2, $3, $4 }' $out/state-cancel-after/files
  echo "registry:"; sed 's/^/  /' $out/state-cancel-after/registry
  local same=1 kind
  for kind in files log registry shortcuts; do
    diff -u --label "$kind (before)" --label "$kind (after Cancel)" $out/state-cancel-before/$kind \
      $out/state-cancel-after/$kind || same=0
  done
  diff -u --label "times (before)" --label "times (after Cancel)" $out/times-cancel-before $out/times-cancel-after ||
    same=0
  [ $same = 1 ] || { echo "the cancelled patch did not leave the game as it was" >&2; exit 1; }
  echo "the game is as it was: every file, folder, time, log record and registry value"
}
step "cancel a patch of a fresh copy of the old game (y, then Cancel half way and y)"
cancelled_patch

step "done in $((SECONDS - started)) s"
