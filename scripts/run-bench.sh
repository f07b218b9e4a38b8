#!/usr/bin/env bash
# Runs every benchmark and quality program of the build. Google Benchmark
# programs (bench_*) print their own table and write JSON through
# --benchmark_out; quality programs (quality_*) print a table and write the
# JSON file named by KIV_BENCH_OUT.
set -euo pipefail
build=${1:-build}
out="$build/bench-results"
mkdir -p "$out"
export KIV_MODULE_DIR="$(cd "$build/lib" && pwd)"
# Programs that load the module keep its configuration here, not in the user's.
export KIV_CONFIG_DIR="$(cd "$build" && pwd)/bench-config"
status=0
shopt -s nullglob
for prog in "$build"/bin/bench_* "$build"/bin/quality_*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  echo "=== $name"
  case "$name" in
    bench_*) "$prog" --benchmark_out="$out/$name.json" --benchmark_out_format=json || status=1 ;;
    *) KIV_BENCH_OUT="$out/$name.json" "$prog" || status=1 ;;
  esac
done
# The call timelines of quality_latency, one picture per trace.
if compgen -G "$out/latency_*.tsv" >/dev/null; then
  bash "$(dirname "$0")/plot-latency.sh" "$out" || status=1
fi
# Every performance goal's figure and verdict in one table.
bash "$(dirname "$0")/bench-goals.sh" "$out" || status=1
echo "results in $out"
exit $status
