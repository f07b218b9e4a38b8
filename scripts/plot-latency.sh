#!/usr/bin/env bash
# Draws one PNG per call timeline written by quality_latency
# (latency_<trace>.tsv in the given folder): the mouth-to-ear delay heard at
# the virtual speaker against time, with the parts it is made of.
#   scripts/plot-latency.sh [folder]     (default build/bench-results)
set -euo pipefail
dir=${1:-build/bench-results}
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "plot-latency: gnuplot is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
shopt -s nullglob
for tsv in "$dir"/latency_*.tsv; do
  name=$(basename "$tsv" .tsv)
  png="$dir/$name.png"
  gnuplot <<GNUPLOT
set terminal pngcairo size 1100,620 noenhanced font ",10"
set output "$png"
set title "${name#latency_}: mouth-to-ear delay and where it sits"
set xlabel "call time (s)"
set ylabel "ms"
set y2label "frames / packets"
set ytics nomirror
set y2tics
set grid
set yrange [0:*]
set y2range [0:*]
set key outside right top vertical
plot "$tsv" using 1:2 with lines lw 1 lc rgb "#999999" title "network delay", \
     "" using 1:(\$4*40) with steps lw 2 lc rgb "#1f77b4" title "jitter buffer (frames x 40 ms)", \
     "" using 1:(\$3*40) with steps lw 2 lc rgb "#ff7f0e" title "reorder hold (packets x 40 ms)", \
     "" using 1:8 with lines lw 1 lc rgb "#2ca02c" title "output queued", \
     "" using 1:7 with steps lw 1 dt 2 lc rgb "#8c564b" title "play offset change", \
     "" using 1:9 with steps lw 2 lc rgb "#9467bd" title "getChannelLatency", \
     "" using 1:10 with linespoints lw 3 pt 7 ps 0.6 lc rgb "#d62728" title "mouth-to-ear (speaker)", \
     "" using 1:5 axes x1y2 with steps lw 1 dt 3 lc rgb "#17becf" title "jitter min (frames, right)", \
     "" using 1:6 axes x1y2 with steps lw 1 dt 4 lc rgb "#bcbd22" title "jitter max (frames, right)"
GNUPLOT
  echo "plot-latency: $png"
done
