#!/usr/bin/env bash
# The performance goals in one table, read from the JSON the bench programs
# wrote under $1 (build/bench-results): each goal's figure and its verdict.
set -uo pipefail
out=${1:-build/bench-results}

# field FILE KEY: every value of "KEY" in FILE, one per line.
field() { grep -o "\"$2\": *[^,}]*" "$1" 2>/dev/null | sed 's/^[^:]*: *//; s/"//g'; }

row() { printf '%-62s %-36s %s\n' "$1" "$2" "$3"; }

echo "=== performance goals"
row "goal" "figure" "verdict"

echo_json="$out/quality_echo.json"
if [ -f "$echo_json" ]; then
  paste <(field "$echo_json" rate | head -3) <(field "$echo_json" ratio) <(field "$echo_json" ratio_canceller_alone) \
        <(field "$echo_json" erle_db_ours_with_residual_suppression | tail -3) <(field "$echo_json" erle_db_webrtc | tail -3) \
        <(field "$echo_json" verdict) |
  while read -r rate ratio alone erle lib verdict; do
    row "canceller+preprocessor vs library echo cancellation, $rate Hz" "${ratio}x, alone ${alone}x, ERLE $erle/$lib dB" "$verdict"
  done
  paste <(field "$echo_json" before) <(field "$echo_json" now) <(field "$echo_json" rate | tail -3) |
  while read -r before now rate; do
    [ "$now" = "0" ] && continue
    row "canceller instructions per frame, $rate Hz" "$before -> $now" "$(awk -v b="$before" -v n="$now" 'BEGIN{printf "%.2fx fewer", b/n}')"
  done
else
  row "canceller+preprocessor vs library echo cancellation" "-" "not run"
fi

fft_json="$out/quality_fft_speed.json"
if [ -f "$fft_json" ]; then
  min_fwd=$(field "$fft_json" speedup_forward | sort -g | head -1)
  min_inv=$(field "$fft_json" speedup_inverse | sort -g | head -1)
  row "real FFT at least 3x faster (time), every length" "worst fwd ${min_fwd}x, inv ${min_inv}x" "$(field "$fft_json" verdict | head -1)"
  row "real FFT at least 3x fewer instructions, every length" "callgrind" "$(field "$fft_json" verdict_instructions | head -1)"
else
  row "real FFT at least 3x faster" "-" "not run"
fi

block_json="$out/bench_receive_block.json"
if [ -f "$block_json" ]; then
  worst=$(field "$block_json" allocations_per_block | sort -g | tail -1 | awk '{printf "%.1e", $1}')
  verdict=$(awk -v w="${worst:-1}" 'BEGIN{print (w < 0.001) ? "PASS" : "FAIL"}')
  row "play thread allocations per block, 1 to 64 channels" "worst ${worst:-?} (first blocks incl.)" "$verdict"
else
  row "play thread allocations per block" "-" "not run"
fi

traces_json="$out/quality_traces.json"
if [ -f "$traces_json" ]; then
  failing=$(paste -d' ' <(field "$traces_json" trace) <(field "$traces_json" verdict) | awk '$2 != "PASS" {printf "%s ", $1}')
  row "receive road quality, skips and delay on every network trace" "${failing:-none failing}" "$(field "$traces_json" goals_verdict)"
else
  row "receive road quality, skips and delay on every network trace" "-" "not run"
fi

road_json="$out/quality_capture_webrtc_road.json"
if [ -f "$road_json" ]; then
  row "capture road with the WebRTC-based filter, at most 1.10x" "$(field "$road_json" ratio)x" "$(field "$road_json" verdict)"
else
  row "capture road with the WebRTC-based filter" "-" "not run"
fi
row "DSP built with -O3, output bit for bit the same" "tests test_dsp_reference, test_dsp_fft_portable" "checked by make test"
