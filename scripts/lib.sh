# Shared by the scripts: installing what is missing, and running Wine.

step() { printf '\n=== %s\n' "$*"; }

# need_packages GROUP...: installs the Debian packages of each group that are
# not installed yet, and nothing else.
need_packages() {
  local want=()
  for group in "$@"; do
    case $group in
      native) want+=(cmake make g++ googletest libgtest-dev libgmock-dev zip unzip) ;;
      windows) want+=(g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 wine wine32:i386 wine64 fonts-wine xvfb xauth) ;;
      fuzz) want+=(clang libclang-rt-14-dev) ;;
      fuzz32) want+=(lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386 linux-libc-dev:i386) ;;
      peers) want+=(zip unzip p7zip-full libarchive-tools python3 zlib1g-dev libdeflate-dev liblnk-utils) ;;
      bench) want+=(libbenchmark-dev zlib1g-dev libdeflate-dev hyperfine strace time python3) ;;
      bench-windows) want+=(libz-mingw-w64-dev) ;;
    esac
  done
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# run_under_wine BUILD_DIR COMMAND...: a fresh 32-bit prefix under the build
# directory, its server started with every standard stream on /dev/null
# (otherwise ctest waits on Wine's helpers holding its pipes), a virtual X
# screen for windows, and the server stopped afterwards.
run_under_wine() {
  local dir=$1; shift
  export WINEPREFIX="$PWD/$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix is complete only once its server has written it out.
    rm -rf "$WINEPREFIX"
    wine wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  local xvfb_pid=""
  if [ -z "${DISPLAY:-}" ]; then
    local n=$(( 90 + RANDOM % 400 ))
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
  fi
  [ -f "$WINEPREFIX/system.reg" ] || { echo "the Wine prefix $WINEPREFIX could not be made" >&2; return 1; }
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
  local rc=0
  "$@" || rc=$?
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  return $rc
}
