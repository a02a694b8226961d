# Shared by the scripts: the number of jobs, building a tree, installing what
# is missing, and running Wine. The scripts source it from the repository's
# root.

# The jobs of every build, test run and fuzz run: JOBS from the caller's
# environment, else one per processor.
JOBS=${JOBS:-$(nproc)}

step() { printf '\n=== %s\n' "$*"; }

# build DIR [CMAKE_ARGS...] [-- BUILD_ARGS...]: configures DIR from this
# tree with the arguments and builds it (BUILD_ARGS such as --target NAME)
# with $JOBS jobs, the output in DIR.log. A failed build is tried once more
# (a parallel build of the Windows tree now and then trips over itself);
# failing again, the log's end is shown and the script stops.
build() {
  local dir=$1; shift
  local configure=() make=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; make=("$@"); }
  cmake -S . -B "$dir" -G "Unix Makefiles" "${configure[@]}" >/dev/null
  cmake --build "$dir" -j"$JOBS" "${make[@]}" >"$dir.log" 2>&1 ||
    cmake --build "$dir" -j"$JOBS" "${make[@]}" >>"$dir.log" 2>&1 ||
    { tail -n 60 "$dir.log"; exit 1; }
}

# need_packages GROUP...: installs the Debian packages of each group that are
# not installed yet, and nothing else.
need_packages() {
  local want=()
  for group in "$@"; do
    case $group in
      native) want+=(cmake make g++ googletest libgtest-dev libgmock-dev zip unzip zlib1g-dev libdeflate-dev libdivsufsort-dev) ;;
      cross) want+=(gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev) ;;
      windows) want+=(g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine32:i386 wine64 fonts-wine xvfb xauth) ;;
      fuzz) want+=(clang libclang-rt-14-dev) ;;
      fuzz32) want+=(lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386 linux-libc-dev:i386) ;;
      peers) want+=(zip unzip p7zip-full libarchive-tools python3 zlib1g-dev libdeflate-dev liblnk-utils) ;;
      bench) want+=(libbenchmark-dev zlib1g-dev libdeflate-dev hyperfine strace time python3) ;;
      bench-windows) want+=(libz-mingw-w64-dev) ;;
      delta) want+=(xdelta3 bsdiff zstd hyperfine time python3) ;;
      # Signing the Windows patcher (docs/signing.md) and its test's certificate.
      sign) want+=(osslsigncode openssl) ;;
      *) echo "need_packages: no package group named '$group'" >&2; exit 2 ;;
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
  [ -f "$WINEPREFIX/system.reg" ] || { echo "the Wine prefix $WINEPREFIX could not be made" >&2; return 1; }
  local xvfb_pid=""
  if [ -z "${DISPLAY:-}" ]; then
    start_xvfb || return 1
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
  local rc=0
  "$@" || rc=$?
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  return $rc
}

# start_xvfb: a virtual X screen on a display no other server holds, with
# DISPLAY and xvfb_pid set once it takes connections. Other scripts may run
# theirs on this machine at the same time: a display found taken, or a
# server that ends or does not answer within five seconds, is tried again
# on another, up to five times.
start_xvfb() {
  local attempt n waited
  for attempt in 1 2 3 4 5; do
    n=$(( 90 + RANDOM % 400 ))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    xvfb_pid=$!
    for waited in $(seq 50); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      if [ -S "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  done
  xvfb_pid=""
  echo "Xvfb could not be started (five displays tried)" >&2
  return 1
}
