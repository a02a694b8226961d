#!/bin/sh
# patchkit make's memory and time on one large changed file: 40, 160 and
# 640 MiB of base64 text (deflate takes it to about three quarters), and a
# sparse file at the format's last size, 4 GiB less 2 bytes (zeros).
# Packing only (--no-verify): the proof's cost is the patcher's.
#   bench/make_large.sh BUILD_DIR [WORK_DIR] [THREADS]
set -eu
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
threads=${3:-8}
patchkit=$build/tools/patchkit/patchkit
mkdir -p "$work"
cd "$work"
tree() { # tree DIR: the version file and a program both releases hold
  mkdir -p "$1"
  printf '[Corvexa]\r\nVersion=%s\r\n' "$2" > "$1/omra.inf"
  printf 'MZ program' > "$1/Game.exe"
}
printf '%-22s %10s %14s %12s\n' file seconds "peak memory" archive
for mib in 40 160 640 sparse; do
  rm -rf old new patch
  tree old 1.00
  tree new 1.10
  if [ "$mib" = sparse ]; then
    truncate -s 4294967294 new/big.bin
    name="4 GiB less 2 (sparse)"
  else
    head -c $((mib * 3 / 4 * 1048576)) /dev/urandom | base64 -w 76 > new/big.bin
    name="$mib MiB"
  fi
  /usr/bin/time -v "$patchkit" make old new -o patch --no-verify --threads "$threads" > log 2> time.txt
  secs=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt)
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  printf '%-22s %10s %11s MB %12s\n' "$name" "$secs" $((kb / 1024)) "$(stat -c %s patch)"
done
