#!/bin/sh
# Extracts one archive many times at each worker count and compares every
# output tree with unzip's: a run that fails or differs ends the script.
# usage: bench/parallel_soak.sh ARCHIVE.zip RUNS WORKERS... (PATCHKIT=... to choose the tool)
set -eu
zip=$1; runs=$2; shift 2
P=${PATCHKIT:-build/linux/tools/patchkit/patchkit}
W=$(mktemp -d /dev/shm/soak.XXXXXX)
trap 'rm -rf "$W"' EXIT
unzip -q -o "$zip" -d "$W/ref"
for w in "$@"; do
    i=0
    while [ "$i" -lt "$runs" ]; do
        rm -rf "$W/out"
        if ! PATCHER_WORKERS=$w "$P" extract "$zip" "$W/out" --recurse >"$W/log" 2>&1; then
            echo "workers $w run $i: extract failed"; cp "$W/log" /tmp/soak-failed.log; grep -v "^ *[0-9]*% " "$W/log" | head -20; exit 1
        fi
        if ! diff -r -q "$W/ref" "$W/out" >"$W/diff"; then
            echo "workers $w run $i: output differs"; head -20 "$W/diff"; exit 1
        fi
        i=$((i + 1))
    done
    echo "workers $w: $runs runs, every output equal to unzip's"
done
