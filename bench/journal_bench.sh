#!/usr/bin/env bash
# What the performing pass's journal costs: the whole patch of
# bench/patch_bench.sh's games (the native patcher, -forced, replacing every
# file) by this tree's patcher against the same tree built without the
# journal (PATCHER_BENCH_NO_JOURNAL, a switch of this benchmark's own build
# that no player's patcher has) and against the patcher of the last commit
# before the journal (its own worktree, built in Release the same way),
# taking turns in the same run; then the same patch killed at 90 % of the files it
# creates in the game (bench/shim/first_create.c) and `patchkit recover` of
# what the kill left, against the patch's own time. Per run: wall time and
# peak resident size (/usr/bin/time -v). The first recovery's game is
# compared with the old game, file by file.
#
#   bench/journal_bench.sh [--runs N] [--scales "1250 5000 20000"] [--peer COMMIT]
#
# (The journal is measured against the switch, since the commit before it
# lacks what came later; the old patcher's column shows both together.)
#
# Games, archives and runs under $BENCH_WORK (a tmpfs, /dev/shm/patch-bench
# by default; shared with bench/patch_bench.sh). Results:
# build/bench-results/journal.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_RUNS:-5}
scales="1250 5000 20000"
# The parent of the commit that brought the journal in.
peer=$(git rev-parse "$(git log --diff-filter=A --format=%H -- src/install/journal.cpp | tail -n 1)^")
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --scales) scales=$2; shift ;;
    --peer) peer=$(git rev-parse "$2"); shift ;;
    *) echo "usage: bench/journal_bench.sh [--runs N] [--scales \"1250 5000 20000\"] [--peer COMMIT]" >&2; exit 2 ;;
  esac
  shift
done
. scripts/lib.sh
need_packages native bench

work=${BENCH_WORK:-/dev/shm/patch-bench}
results=$root/build/bench-results
mkdir -p "$work" "$results"
step "native build (Release)"
build build/bench-patch -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit
step "the patcher before the journal ($(git rev-parse --short "$peer"), Release)"
peer_src=$root/build/peer-src
if [ "$(git -C "$peer_src" rev-parse HEAD 2>/dev/null)" != "$peer" ]; then
  git worktree remove --force "$peer_src" 2>/dev/null || rm -rf "$peer_src"
  git worktree add --detach "$peer_src" "$peer" >/dev/null
fi
(cd "$peer_src" && build "$root/build/bench-peer" -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -- --target patcher patchkit)
step "this tree without the journal (Release, PATCHER_BENCH_NO_JOURNAL)"
build build/bench-nojournal -DCMAKE_BUILD_TYPE=Release -DPATCHER_TESTS=OFF -DPATCHER_BENCH_NO_JOURNAL=ON -- --target patcher
export PATCHKIT=$root/build/bench-patch/tools/patchkit/patchkit
cc -O2 -shared -fPIC -Wall -Wextra -o "$work/first_create.so" bench/shim/first_create.c -ldl

version=1
for n in $scales; do
  if [ "$(cat "$work/s$n/made" 2>/dev/null)" != $version ]; then
    step "making the game of $n files under $work"
    python3 bench/patch_bench.py make "$work" "$n"
    echo $version >"$work/s$n/made"
  fi
done

median() { python3 bench/patch_bench.py median "$@"; }
field() { sed -n "s/^\s*$2: //p" "$1"; }
seconds() { # h:mm:ss.ss or m:ss.ss
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.3f\n", s }' <<<"$1"
}
wall() { seconds "$(field "$1" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')"; }
rss() { field "$1" 'Maximum resident set size (kbytes)'; }
mib() { awk -v x="$(printf '%s\n' "$@" | sort -n | tail -n 1)" 'BEGIN { printf "%.1f", x / 1024 }'; }

out=$results/journal.txt
: >"$out"
report() { printf '%s\n' "$*" | tee -a "$out"; }
report "journal bench $(date -u '+%Y-%m-%d %H:%M UTC'), $runs runs each, medians; $(nproc) processors, work on $(df --output=fstype "$work" | tail -n 1); peer $(git rev-parse --short "$peer")"
report "$(printf '%-7s | %9s %8s | %9s %8s | %6s | %9s %6s | %9s %8s | %9s' files journal 'RSS MiB' without 'RSS MiB' ratio before ratio recover 'RSS MiB' 'rec/patch')"
run=$work/run
# patch BOUND [ENV...]: a fresh copy of the old game patched; the time report in $work/time.
patch() {
  local bound=$1; shift
  rm -rf "$run" && cp -a "$s/pristine" "$run"
  sync
  local rc=0
  WINEPREFIX="$run" /usr/bin/time -v -o "$work/time" env "$@" "$bound" -forced 'C:\Game' </dev/null >/dev/null 2>&1 || rc=$?
  echo $rc
}
for n in $scales; do
  s=$work/s$n
  cur=$work/patch-$n
  old=$work/patch-before-$n
  "$PATCHKIT" bind build/bench-patch/src/driver/patcher "$s/patch.zip" -o "$cur" --force >/dev/null
  "$root/build/bench-peer/tools/patchkit/patchkit" bind build/bench-peer/src/driver/patcher "$s/patch.zip" -o "$old" --force >/dev/null
  bare=$work/patch-without-$n
  "$PATCHKIT" bind build/bench-nojournal/src/driver/patcher "$s/patch.zip" -o "$bare" --force >/dev/null
  # How many files the patch creates below the game, for the kill at 90 %.
  rc=$(patch "$cur" LD_PRELOAD="$work/first_create.so" BENCH_MARK_DIR="$run/drive_c/Game/" BENCH_KILL_AFTER=0 \
    BENCH_COUNT_OUT="$work/count")
  [ "$rc" = 1 ] || { echo "the patcher ended with $rc on the game of $n files" >&2; exit 1; }
  kill_at=$(( $(cat "$work/count") * 9 / 10 ))
  a_wall=() a_rss=() b_wall=() b_rss=() c_wall=() r_wall=() r_rss=() ratios=() old_ratios=()
  for r in $(seq "$runs"); do
    order="cur bare old"
    [ $((r % 2)) = 0 ] && order="old bare cur"
    for who in $order; do
      case $who in cur) bound=$cur ;; bare) bound=$bare ;; old) bound=$old ;; esac
      rc=$(patch "$bound")
      [ "$rc" = 1 ] || { echo "the patcher ($who) ended with $rc on the game of $n files" >&2; exit 1; }
      case $who in
        cur) a_wall+=("$(wall "$work/time")") a_rss+=("$(rss "$work/time")") ;;
        bare) b_wall+=("$(wall "$work/time")") b_rss+=("$(rss "$work/time")") ;;
        old) c_wall+=("$(wall "$work/time")") ;;
      esac
    done
    ratios+=("$(awk -v a="${a_wall[-1]}" -v b="${b_wall[-1]}" 'BEGIN { printf "%.3f\n", a / b }')")
    old_ratios+=("$(awk -v a="${a_wall[-1]}" -v b="${c_wall[-1]}" 'BEGIN { printf "%.3f\n", a / b }')")
    # Killed at 90 % of the performing pass, then recovered.
    rc=$(patch "$cur" LD_PRELOAD="$work/first_create.so" BENCH_MARK_DIR="$run/drive_c/Game/" BENCH_KILL_AFTER=$kill_at)
    [ "$rc" != 1 ] && [ "$rc" != 0 ] || { echo "the patcher was not killed ($rc)" >&2; exit 1; }
    [ -f "$run/drive_c/Game/patch-rollback-journal.txt" ] || { echo "no journal after the kill" >&2; exit 1; }
    WINEPREFIX=$run /usr/bin/time -v -o "$work/time" "$PATCHKIT" recover 'C:\Game' >/dev/null
    r_wall+=("$(wall "$work/time")") r_rss+=("$(rss "$work/time")")
    if [ "$r" = 1 ]; then
      # The old game, every file's bytes, size, mode and time.
      diff -r "$s/pristine/drive_c/Game" "$run/drive_c/Game" ||
        { echo "the recovered game differs from the old one" >&2; exit 1; }
      # (to 100 ns, the unit the times are kept in)
      listing() { (cd "$1" && find . -printf '%p %s %m %T@\n' | sed 's/\(\.[0-9]\{7\}\)[0-9]*$/\1/' | sort); }
      listing "$s/pristine/drive_c/Game" >"$work/old.list"
      listing "$run/drive_c/Game" >"$work/new.list"
      cmp -s "$work/old.list" "$work/new.list" ||
        { diff "$work/old.list" "$work/new.list" | head; echo "sizes, modes or times differ after the recovery" >&2; exit 1; }
    fi
  done
  rm -rf "$run"
  aw=$(median "${a_wall[@]}") bw=$(median "${b_wall[@]}") cw=$(median "${c_wall[@]}") rw=$(median "${r_wall[@]}")
  report "$(printf '%-7s | %8.2fs %8s | %8.2fs %8s | %6.3f | %8.2fs %6.3f | %8.2fs %8s | %9.3f' "$(cut -d' ' -f1 "$s/stamp")" \
    "$aw" "$(mib "${a_rss[@]}")" "$bw" "$(mib "${b_rss[@]}")" "$(median "${ratios[@]}")" "$cw" "$(median "${old_ratios[@]}")" \
    "$rw" "$(mib "${r_rss[@]}")" "$(awk -v a="$rw" -v b="$aw" 'BEGIN { print a / b }')")"
  report "        runs: journal ${a_wall[*]} s; without ${b_wall[*]} s (ratios ${ratios[*]}); before ${c_wall[*]} s (ratios ${old_ratios[*]}); recover ${r_wall[*]} s (killed at create $kill_at of $(cat "$work/count"))"
done
report "journal: this tree's patcher, the whole run; without: the same tree built without the journal; ratio: journal / without, the median of the pairs; before: the patcher of the commit before the journal, and journal / before; recover: patchkit recover after a kill at 90 % of the files the patch creates in the game; RSS: the largest of the runs"
