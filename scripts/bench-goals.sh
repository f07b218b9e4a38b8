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
  # The canceller's instructions: the code's share (before at -O2 over today's
  # code at -O2) and the compiler flags' (-O2 over -O3) apart.
  grep '"before_o2"' "$echo_json" | while read -r line; do
    get() { grep -o "\"$1\": *[0-9.]*" <<<"$line" | sed 's/.*: *//'; }
    rate=$(get rate) before=$(get before_o2) o2=$(get now_o2) o3=$(get now_o3)
    [ "${o3:-0}" = "0" ] && continue
    row "canceller instructions per frame, $rate Hz" "$before -> $o2 (-O2) -> $o3 (-O3)" \
        "$(awk -v b="$before" -v m="$o2" -v n="$o3" 'BEGIN{printf "code %.2fx, flags %.2fx", b/m, m/n}')"
    p2=$(get with_preprocessor_o2) p3=$(get with_preprocessor_o3) lib=$(get library_with_noise_suppression)
    at32=""
    [ "$rate" = "24000" ] && at32=" (lib at 32 kHz)"
    row "canceller+preprocessor instructions vs library+NS, $rate Hz" \
        "$(awk -v a="$p2" -v b="$p3" -v l="$lib" 'BEGIN{printf "%.2fx at -O2, %.2fx at -O3", a/l, b/l}')$at32" "-"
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

traces_json="$out/quality_traces.json"
if [ -f "$traces_json" ]; then
  failing=$(paste -d' ' <(field "$traces_json" trace) <(field "$traces_json" verdict) | awk '$2 != "PASS" {printf "%s ", $1}')
  row "receive road quality, skips and delay on every network trace" "${failing:-none failing}" "$(field "$traces_json" goals_verdict)"
else
  row "receive road quality, skips and delay on every network trace" "-" "not run"
fi

road_json="$out/quality_capture_webrtc_road.json"
if [ -f "$road_json" ]; then
  # Against the library on the same 24 kHz stream; the 32 kHz-fed road
  # (conversion left out) beside it.
  row "capture road with the WebRTC-based filter, at most 1.05x" \
      "$(field "$road_json" ratio)x lib at 24k ($(field "$road_json" ratio_library_fed_32k)x fed 32k)" \
      "$(field "$road_json" verdict)"
else
  row "capture road with the WebRTC-based filter" "-" "not run"
fi
# The checksum suite compares the core's output bits across its builds.
bits=$(dirname "$out")/bin/test_dsp_bits_across_builds
if [ -x "$bits" ]; then
  if "$bits" >/dev/null 2>&1; then verdict=PASS; else verdict=FAIL; fi
  row "DSP output bit for bit the same: vector/portable FFT, -O3/-O2" "checksums, test_dsp_bits_across_builds" "$verdict"
else
  row "DSP output bit for bit the same" "-" "not built"
fi
