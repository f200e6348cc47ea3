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
# were taken: three repetitions, medians only, three workload rounds.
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
    args=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true --workload_rounds=3)
  mkdir -p "$data"
  build/release/bench/spool_bench "${args[@]}" --plot_data="$data" | tee "$data/spool_bench.txt"
fi
command -v gnuplot >/dev/null || scripts/install-deps.sh gnuplot-nox

for file in workload_latency_histogram.csv workload_latency_percentiles.csv ratios.tsv; do
  [ -f "$data/$file" ] || { echo "missing $data/$file: run the benchmark first" >&2; exit 1; }
done

# Two panels on the same axes: the share of calls per latency bin (a tenth of
# a decade wide), log scale both ways so the tails show.
gnuplot <<EOF
set terminal svg size 960,420 dynamic noenhanced font "sans,12" background "white"
set output "$pictures/workload-latency.svg"
set datafile separator comma
set multiplot layout 1,2 title "Contention workload: every call's latency (4 producers, 4 drainers)"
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
set title "Single operations: ratios of median times"
set logscale x
set xrange [0.1:1000]
set format x "%g"
set xlabel "ratio (log scale); red diamond: the target (a bound, see the table)"
set yrange [$rows - 0.3:-0.7]
set ytics nomirror
set grid xtics
set style fill solid 0.6 border -1
set key off
set lmargin 58
target(t) = (t eq "report") ? 1/0 : real(word(t, 2))
plot "$data/ratios.tsv" skip 1 using (sqrt(0.1*\$2)):0:(0.1):2:(\$0-0.35):(\$0+0.35):ytic(1) \
       with boxxyerror linecolor rgb "#1565c0", \
     "" skip 1 using 2:0:(sprintf("%.2f", \$2)) with labels left offset 0.5,0, \
     "" skip 1 using (target(strcol(3))):0 with points pointtype 13 pointsize 1.5 \
       linecolor rgb "#c62828"
EOF
echo "drawn: $pictures/workload-latency.svg $pictures/single-operation-ratios.svg" >&2
