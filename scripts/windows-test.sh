#!/usr/bin/env bash
# Runs the Windows build's checks under 32-bit Wine: the test suites through ctest, then the
# host program's checks over Wine's real sound devices (the speech is played into the capture
# device with paplay and what the module plays is recorded with parecord).
# It starts its own PulseAudio daemon and Wine prefix (scripts/with-windows-env.sh).
#
# Usage: scripts/windows-test.sh [build-folder]     (default build-windows)
# Settings: JOBS (ctest jobs, default 4), CTEST_ARGS (more ctest arguments; each suite may take
#           at most 300 s),
#           KIV_WIN_SKIP_SUITES=1 / KIV_WIN_SKIP_HOST=1 / KIV_WIN_SKIP_LIFE=1 (leave a part out).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$repo/build-windows}" && pwd)"

if [ -z "${KIV_WIN_RUN_DIR:-}" ]; then
  exec "$repo/scripts/with-windows-env.sh" "$0" "$build"
fi

log() { echo "windows-test: $*" >&2; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

rc=0
if [ "${KIV_WIN_SKIP_SUITES:-0}" != 1 ]; then
  log "test suites under $(wine --version)"
  started=$(date +%s)
  # shellcheck disable=SC2086
  if ! (cd "$build" && ctest --output-on-failure --timeout 300 -j "${JOBS:-4}" ${CTEST_ARGS:-}); then rc=1; fi
  log "suites took $(( $(date +%s) - started )) s"
fi

if [ "${KIV_WIN_SKIP_HOST:-0}" != 1 ]; then
  host="$build/bin/kivwinhost.exe"
  [ -f "$host" ] || { log "the host program $host is not built"; exit 1; }
  speech="$repo/tests/data/speech_24k_mono.wav"
  hand="$KIV_WIN_RUN_DIR/handover"
  mkdir -p "$hand"
  log "host program checks over Wine's sound devices"

  # A host program that hangs is stopped after four minutes.
  timeout 240 wine "$host" --speech "$(winpath "$speech")" --handover "$(winpath "$hand")" --recording speaker.wav &
  host_pid=$!
  # Waits up to $2 seconds for the hand-over file $1 while the host program runs.
  wait_for() {
    local i
    for i in $(seq $(( $2 * 10 ))); do
      [ -e "$hand/$1" ] && return 0
      kill -0 "$host_pid" 2>/dev/null || return 1
      sleep 0.1
    done
    return 1
  }
  # One hand-over subfolder per call the host program makes (a failed call is made once more).
  for n in 1 2; do
    if ! wait_for "$n/ready" 60; then
      [ "$n" = 1 ] && log "the host program never started its call"
      break
    fi
    parecord --device="$KIV_SPEAKER_MONITOR" --file-format=wav --format=s16le --rate=24000 --channels=1 \
      "$hand/$n/speaker.wav" &
    recorder_pid=$!
    sleep 0.2
    paplay --device="$KIV_SPEECH_SINK" "$speech"
    # Let the tail of the speech pass through capture, jitter buffer and output.
    sleep 1.5
    touch "$hand/$n/played"
    if wait_for "$n/stopped" 30; then :; fi
    kill -INT "$recorder_pid" 2>/dev/null || true
    wait "$recorder_pid" 2>/dev/null || true
    touch "$hand/$n/recorded"
  done
  host_rc=0
  wait "$host_pid" || host_rc=$?
  [ "$host_rc" -eq 124 ] && log "the host program hung and was stopped"
  [ "$host_rc" -eq 0 ] || rc=1
fi
if [ "${KIV_WIN_SKIP_LIFE:-0}" != 1 ]; then
  life="$build/bin/kivwinlife.exe"
  [ -f "$life" ] || { log "the host program $life is not built"; exit 1; }
  log "a host's life with the DLL, one step per process"
  passed=0
  failed=0
  for step in unload-after-slot-drop unload-after-capture-release connect-while-emitting sockets-after-load \
      throwing-creator; do
    step_rc=0
    # A step that crashes ends its process; one that hangs is stopped after a minute.
    timeout 60 wine "$life" "$step" || step_rc=$?
    if [ "$step_rc" -eq 0 ]; then
      passed=$(( passed + 1 ))
    else
      failed=$(( failed + 1 ))
      if [ "$step_rc" -eq 124 ]; then
        log "$step: hung and was stopped"
      else
        log "$step: FAILED (exit code $step_rc)"
      fi
    fi
  done
  log "host life steps: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] || rc=1
fi
exit "$rc"
