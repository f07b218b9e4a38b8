#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (make fuzz) for a given time:
#   scripts/run-fuzz.sh <build folder> <seconds per target>
# Each target starts from the checked-in seeds (fuzz/seeds/<target>), the
# seeds made fresh by make_fuzz_seeds and its own corpus of earlier runs
# (<build>/fuzz-corpus/<target>, kept between runs). A crash, leak, sanitizer
# report or broken invariant stops that target, leaves its input in
# <build>/fuzz-artifacts/ and makes the script fail. Prints the executions
# per target at the end. FUZZ_SEED fixes libFuzzer's random seed (default 0:
# a new one each run).
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$build" && pwd)"
bin="$build/bin"
seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"

"$bin/make_fuzz_seeds" "$seeds" >/dev/null 2>&1 || { echo "run-fuzz: make_fuzz_seeds failed"; exit 1; }

export KIV_CONFIG_DIR="$build/fuzz-config"  # never the user's configuration
export KIV_LOG_LEVEL=99  # the targets feed bad input on purpose; keep stderr to the findings
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for prog in "$bin"/fuzz_*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  target=${name#fuzz_}
  mkdir -p "$corpus/$target"
  dirs=("$corpus/$target")
  [ -d "$seeds/$target" ] && dirs+=("$seeds/$target")
  [ -d "$root/fuzz/seeds/$target" ] && dirs+=("$root/fuzz/seeds/$target")
  log="$build/fuzz-$target.log"
  echo "=== $name for ${seconds} s"
  "$prog" -seed="${FUZZ_SEED:-0}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    status=1
    echo "$name FAILED (exit $rc); last lines of $log:"
    grep -E "ERROR|runtime error|invariant broken|SUMMARY|Test unit written" "$log" | head -10
    summary+=("$name: FAILED after ${runs:-?} executions")
  else
    summary+=("$name: ${runs:-?} executions, no finding")
  fi
done
echo "=== fuzzing summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
exit $status
