#!/bin/sh
# Instructions per spool call, counted by valgrind's callgrind on the release
# build: spool_calls makes 20 calls on a new store, then 120 on another, and
# the difference over 100 is one call's share, the program's start, the
# store's creation and the exit cancelled out. Then a process's start up to
# main (before it can make a first call), and whole processes, start to exit:
# one that makes no call, and one that makes a single call on an existing
# store, as every hook and command of the suite does. Also prints the wall time of the
# per-call difference run natively (it depends on the disk's state; the sync
# floor is measured by spool_bench).
#
#   bench/instructions.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   # default build/release
#
# With a second build directory (the same preset built from other code),
# every figure is taken for both, before and after in turn, in one run.
set -eu
after=${1:-build/release}
before=${2:-}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
for build in "$after" $before; do
  [ -x "$build/bench/spool_calls" ] ||
    { echo "no $build/bench/spool_calls: build the release preset first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of one whole run: BUILD OP N [--no-fill]; the store is made
# anew unless --no-fill is given, which works the one left by fresh_store.
instructions() {
  build=$1 op=$2 n=$3
  shift 3
  [ $# -gt 0 ] || { rm -rf "$work/run" && mkdir "$work/run"; }
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    "$build/bench/spool_calls" "$op" "$n" "$work/run" "$@" 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/out"
}

# A store like a running agent's: 20 messages queued and left pending.
fresh_store() {
  rm -rf "$work/run" && mkdir "$work/run"
  "$1/bench/spool_calls" enqueue 20 "$work/run"
}

# Wall time in ns of one native run: BUILD OP N.
wall_ns() {
  rm -rf "$work/run" && mkdir "$work/run"
  start=$(date +%s%N)
  "$1/bench/spool_calls" "$2" "$3" "$work/run"
  end=$(date +%s%N)
  echo $((end - start))
}

label() {
  if [ -z "$before" ]; then echo ""; elif [ "$1" = "$after" ]; then echo after; else echo before; fi
}

printf '%-7s %-28s %16s %14s\n' '' figure instructions 'wall ms/call'
for op in enqueue drain_one; do
  for build in $before "$after"; do
    low=$(instructions "$build" "$op" 20)
    high=$(instructions "$build" "$op" 120)
    wall_low=$(wall_ns "$build" "$op" 20)
    wall_high=$(wall_ns "$build" "$op" 120)
    awk -v who="$(label "$build")" -v op="$op per call" -v lo="$low" -v hi="$high" \
      -v wl="$wall_low" -v wh="$wall_high" 'BEGIN {
      printf "%-7s %-28s %16.0f %14.3f\n", who, op, (hi - lo) / 100, (wh - wl) / 100 / 1e6 }'
  done
done
# Instructions before main (a process's start before its first call): BUILD.
start_only() {
  rm -rf "$work/run" "$work"/start* && mkdir "$work/run"
  valgrind --tool=callgrind --dump-before=main --callgrind-out-file="$work/start" \
    "$1/bench/spool_calls" enqueue 0 "$work/run" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/start.1"
}

for build in $before "$after"; do
  printf '%-7s %-28s %16s\n' "$(label "$build")" 'process start, before main' \
    "$(start_only "$build")"
  printf '%-7s %-28s %16s\n' "$(label "$build")" 'process, no call' \
    "$(instructions "$build" enqueue 0)"
done
for op in enqueue drain_one; do
  for build in $before "$after"; do
    fresh_store "$build"
    printf '%-7s %-28s %16s\n' "$(label "$build")" "process, one $op" \
      "$(instructions "$build" "$op" 1 --no-fill)"
  done
done
