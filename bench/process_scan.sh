#!/usr/bin/env bash
# The cost of one running-program question on Linux as the number of
# processes grows: `patchkit running NAME --suffix` for a name that no
# process has (every process examined) with N extra sleeping processes
# (1x, 4x, 16x), against `ps -e -o pid=,args=` (which reads every
# process's stat and command line) in the same run. Usage: BUILD_DIR [BASE]
set -euo pipefail
patchkit=$(cd "$1" && pwd)/tools/patchkit/patchkit
base=${2:-100}
pids=()
stop() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap stop EXIT
have=0
for n in $base $((base * 4)) $((base * 16)); do
  while [ $have -lt $n ]; do sleep 600 & pids+=($!); have=$((have + 1)); done
  total=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
  echo "== $n sleepers, $total processes"
  hyperfine -N -i --warmup 2 --runs 20 --style basic \
    "$patchkit running NO-SUCH-PROGRAM.EXE --suffix" "ps -e -o pid=,args=" 2>&1 |
    grep -E "^Benchmark|Time \(mean|faster|±" || true
done
