#!/usr/bin/env bash
# The pictures of docs/performance.md, drawn with gnuplot from the
# benchmark's own output.
#
#   scripts/plots.sh [SPOOL_BENCH_ARGS...]   build the release preset's
#       spool_bench, run it with --plot_data=docs/performance/data (its console
#       output kept beside the data as spool_bench.txt), then draw
#   scripts/plots.sh --draw-only             draw from the data already there
#
# Without arguments the benchmark runs as the figures in docs/performance.md
# were taken: compared benchmarks interleaved, three repetitions, medians
# only, two workload rounds. The console output also records the date, the
# machine's cores, its load before and after, and the disk's sync floor once
# more after the workload; a run during which the floor moved from one state
# to the other is flagged, and should be run again.
set -euo pipefail
cd "$(dirname "$0")/.."
data=docs/performance/data
pictures=docs/performance

if [ "${1:-}" != "--draw-only" ]; then
  {
    scripts/install-deps.sh gnuplot-nox
    cmake --preset release >/dev/null
    cmake --build --preset release --target spool_bench spool_worker
  } >&2
  args=("$@")
  [ ${#args[@]} -gt 0 ] ||
    args=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=3
      --benchmark_report_aggregates_only=true --workload_rounds=2)
  mkdir -p "$data"
  bench=build/release/bench/spool_bench
  {
    echo "run of $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores: spool_bench ${args[*]}"
    echo "load before: $(uptime)"
    "$bench" "${args[@]}" --plot_data="$data"
    echo
    echo "load after: $(uptime)"
    # The bench measures the floor around the single operations only; measure
    # it once more now that the workload is done too (no benchmark matches).
    echo "after the workload, $("$bench" --benchmark_filter='^$' --workload_rounds=0 2>/dev/null |
      grep 'disk sync floor')"
  } | tee "$data/spool_bench.txt"
  # This machine's disk has a fast state (floor about 0.1 ms) and a slow one
  # (about 4 ms): a floor more than three times another, or one in between,
  # means the disk changed state during the run.
  { grep -o '[0-9.]* ms before, [0-9.]* ms after' "$data/spool_bench.txt" || true; } | tr -d ',' |
    awk '{ print $1; print $4 }' | sort -g | sed -n '1p;$p' | paste -s |
    awk '$2 > 3 * $1 || ($2 > 0.3 && $2 < 2) || ($1 > 0.3 && $1 < 2) {
      print "warning: the disk changed state during the run (sync floor " \
        $1 " to " $2 " ms): run again" > "/dev/stderr" }'
fi
command -v gnuplot >/dev/null || scripts/install-deps.sh gnuplot-nox

for file in workload_latency_histogram.csv workload_latency_percentiles.csv ratios.tsv; do
  [ -f "$data/$file" ] || { echo "missing $data/$file: run the benchmark first" >&2; exit 1; }
done

# The run the data come from, for the titles: its date and the disk's sync
# floor before it.
run=$(sed -n 's/^run of \([0-9-]*\).*/\1/p' "$data/spool_bench.txt" 2>/dev/null | head -n 1 || true)
floor=$(grep -o -m 1 '[0-9.]* ms before' "$data/spool_bench.txt" 2>/dev/null | cut -d' ' -f1 || true)
caption="${run:-undated run}${floor:+, disk sync floor $floor ms}"

# Two panels on the same axes: the share of calls per latency bin (a tenth of
# a decade wide), log scale both ways so the tails show.
gnuplot <<EOF
set terminal svg size 960,420 dynamic noenhanced font "sans,12" background "white"
set output "$pictures/workload-latency.svg"
set datafile separator comma
set multiplot layout 1,2 title "Contention workload: every call's latency (4 producers, 4 drainers; $caption)"
set logscale xy
set xrange [0.01:10000]
set yrange [0.001:100]
set xlabel "latency (ms)"
set ylabel "share of calls (%)"
set format x "%g"
set format y "%g"
set grid xtics ytics
set style fill solid 0.6 border -1
set key off
low(x) = x > 0 ? x : 0.01
set title "writer queue"
plot "$data/workload_latency_histogram.csv" skip 1 \
  using (sqrt(low(\$1)*\$2)):(\$3 > 0 ? \$3 : 1/0):(low(\$1)):2:(0.001):3 \
  with boxxyerror linecolor rgb "#2e7d32"
set title "SQLite-only waiting"
plot "$data/workload_latency_histogram.csv" skip 1 \
  using (sqrt(low(\$1)*\$2)):(\$4 > 0 ? \$4 : 1/0):(low(\$1)):2:(0.001):4 \
  with boxxyerror linecolor rgb "#c62828"
unset multiplot
EOF

# One bar per ratio on a log scale, with its target where it has one.
rows=$(($(wc -l <"$data/ratios.tsv") - 1))
gnuplot <<EOF
set terminal svg size 960,$((120 + 28 * rows)) dynamic noenhanced font "sans,12" background "white"
set output "$pictures/single-operation-ratios.svg"
set datafile separator "\t"
set title "Single operations: ratios of median times ($caption)"
set logscale x
set xrange [0.1:1000]
set format x "%g"
set xlabel "ratio (log scale); red diamond: the target"
set yrange [$rows - 0.3:-0.7]
set ytics nomirror
set grid xtics
set style fill solid 0.6 border -1
set key off
set lmargin 58
target(t) = (t eq "report") ? 1/0 : real(word(t, 2))
# Each value is written right of its bar and of its target marker, whichever
# ends further right, so no marker covers it.
label_x(v, t) = (t eq "report") ? v : (v > target(t) ? v : target(t))
plot "$data/ratios.tsv" skip 1 using (sqrt(0.1*\$2)):0:(0.1):2:(\$0-0.35):(\$0+0.35):ytic(1) \
       with boxxyerror linecolor rgb "#1565c0", \
     "" skip 1 using (label_x(\$2, strcol(3))):0:(sprintf("%.2f", \$2)) \
       with labels left offset 1.5,0, \
     "" skip 1 using (target(strcol(3))):0 with points pointtype 13 pointsize 1.5 \
       linecolor rgb "#c62828"
EOF
echo "drawn: $pictures/workload-latency.svg $pictures/single-operation-ratios.svg" >&2
