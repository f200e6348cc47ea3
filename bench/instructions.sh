#!/bin/sh
# Instructions per spool call, counted by valgrind's callgrind on the release
# build: spool_calls makes 20 calls on a new store, then 120 on another, and
# the difference over 100 is one call's share, the program's start, the
# store's creation and the exit cancelled out. Also prints the wall time of
# the same difference run natively (it depends on the disk's state; the sync
# floor is measured by spool_bench).
#
#   bench/instructions.sh [BUILD_DIR]    # default build/release
set -eu
build=${1:-build/release}
calls="$build/bench/spool_calls"
[ -x "$calls" ] || { echo "no $calls: build the release preset first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of one run: OP N.
instructions() {
  rm -rf "$work/run" && mkdir "$work/run"
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1.$2" \
    "$calls" "$1" "$2" "$work/run" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  sed -n 's/^summary: *//p' "$work/out.$1.$2"
}

# Wall time in ns of one native run: OP N.
wall_ns() {
  rm -rf "$work/run" && mkdir "$work/run"
  start=$(date +%s%N)
  "$calls" "$1" "$2" "$work/run"
  end=$(date +%s%N)
  echo $((end - start))
}

printf '%-12s %18s %14s\n' operation 'instructions/call' 'wall ms/call'
for op in enqueue drain_one; do
  low=$(instructions "$op" 20)
  high=$(instructions "$op" 120)
  wall_low=$(wall_ns "$op" 20)
  wall_high=$(wall_ns "$op" 120)
  awk -v op="$op" -v lo="$low" -v hi="$high" -v wl="$wall_low" -v wh="$wall_high" 'BEGIN {
    printf "%-12s %18.0f %14.3f\n", op, (hi - lo) / 100, (wh - wl) / 100 / 1e6 }'
done
