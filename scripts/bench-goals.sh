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
  # scenes: like with like on every scene and rate; each scene counts.
  scenes=$(grep -c '"scene":.*"verdict_alone"' "$echo_json")
  for kind in alone with_preprocessor; do
    held=$(grep -o "\"verdict_$kind\": *\"PASS\"" "$echo_json" | wc -l)
    case $kind in
      alone) goal="ERLE: canceller alone >= library canceller alone, every scene" ;;
      *) goal="ERLE: canceller+preprocessor >= library canceller+NS, every scene" ;;
    esac
    row "$goal" "$held of $scenes scenes (shortfalls: quality_echo)" "$([ "$held" = "$scenes" ] && echo PASS || echo FAIL)"
  done
  grep '"webrtc_cost"' "$echo_json" | while read -r line; do
    rate=$(grep -o '"rate": *[0-9]*' <<<"$line" | sed 's/.*: *//')
    how=$(grep -o '"webrtc_cost": *"[a-z]*"' <<<"$line" | sed 's/.*: *"//; s/"//')
    ratio=$(grep -o '"ratio": *[0-9.]*' <<<"$line" | sed 's/.*: *//')
    alone=$(grep -o '"ratio_canceller_alone": *[0-9.]*' <<<"$line" | sed 's/.*: *//')
    verdict=$(grep -o '"verdict": *"[A-Z]*"' <<<"$line" | sed 's/.*: *"//; s/"//')
    label=""
    [ "$how" = "derived" ] && label=", lib derived from 32 kHz"
    row "cost vs library like with like, $rate Hz" "pp ${ratio}x, alone ${alone}x$label" "$verdict"
  done
  paste <(field "$echo_json" before) <(field "$echo_json" now) <(grep '"before"' "$echo_json" | grep -o '"rate": *[0-9]*' | sed 's/.*: *//') |
  while read -r before now rate; do
    [ "$now" = "0" ] && continue
    row "canceller instructions per frame, $rate Hz" "$before -> $now" "$(awk -v b="$before" -v n="$now" 'BEGIN{printf "%.2fx fewer", b/n}')"
  done
  worst=$(grep '"acoustic_delay_ms"' "$echo_json" | grep -o '"reduction_db": *[-0-9.]*' | sed 's/.*: *//' | sort -g | head -1)
  paths=$(grep -c '"acoustic_delay_ms"' "$echo_json")
  row "WebRTC filter echo paths 5-150 ms + device latency, >= 40 dB" "worst ${worst:-?} dB of $paths paths" "$(field "$echo_json" echo_paths_verdict)"
else
  row "echo cancellation against the library" "-" "not run"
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

road_json="$out/quality_capture_webrtc_road.json"
if [ -f "$road_json" ]; then
  ours=$(field "$road_json" us_per_frame_ours)
  self=$(field "$road_json" us_per_frame_library_at_stream_rate)
  row "capture road with the WebRTC-based filter, at most 1.05x" \
      "$(field "$road_json" ratio)x ($(awk -v o="$ours" -v s="$self" 'BEGIN{printf "%.3f", (s > 0 ? o / s : 0)}')x lib at 24k)" \
      "$(field "$road_json" verdict)"
else
  row "capture road with the WebRTC-based filter" "-" "not run"
fi
row "DSP built with -O3, output bit for bit the same" "tests test_dsp_reference, test_dsp_fft_portable" "checked by make test"
