#!/usr/bin/env bash
# Runs a command inside a private sound and Windows environment, then stops it all:
#  - a PulseAudio daemon of the current user (root included) with its own runtime folder,
#    a null sink "kiv_speech" (the test speech is played into it) whose monitor is the default
#    source, and a null sink "kiv_speaker", the default sink (its monitor is what was played);
#  - a fresh 32-bit Wine prefix (WINEARCH=win32), copied from a template made once by wineboot
#    and cached beside the dependency prefix.
# Everything lives in one temporary folder, removed afterwards (KIV_WIN_KEEP_RUN=1 keeps it).
#
# Usage: scripts/with-windows-env.sh <command> [args...]
# The command sees PULSE_SERVER, WINEPREFIX, WINEARCH, WINEDEBUG and
#   KIV_WIN_RUN_DIR        the temporary folder (for recordings and hand-over files)
#   KIV_SPEECH_SINK        sink to play the test speech into (it is what the capture device hears)
#   KIV_SPEAKER_MONITOR    source to record what Windows programs played
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
. "$repo/scripts/windows-env.sh"

[ "$#" -gt 0 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }

log() { echo "windows-env: $*" >&2; }

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/kivwin-run.XXXXXX")"
pulse_pid=""

stop_all() {
  local rc=$?
  set +e
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
  fi
  if [ -n "$pulse_pid" ] && kill -0 "$pulse_pid" 2>/dev/null; then
    kill "$pulse_pid"
    for _ in $(seq 50); do kill -0 "$pulse_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pulse_pid" 2>/dev/null
  fi
  if [ "${KIV_WIN_KEEP_RUN:-0}" = 1 ]; then
    log "kept $run_dir"
  else
    rm -rf "$run_dir"
  fi
  exit "$rc"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# --- PulseAudio ---------------------------------------------------------------------------------
mkdir -p "$run_dir/pulse" "$run_dir/xdg-runtime" "$run_dir/xdg-config"
chmod 700 "$run_dir/xdg-runtime"
export XDG_RUNTIME_DIR="$run_dir/xdg-runtime"
export PULSE_RUNTIME_PATH="$run_dir/pulse" PULSE_STATE_PATH="$run_dir/pulse"
export PULSE_COOKIE="$run_dir/pulse/cookie"
export PULSE_SERVER="unix:$run_dir/pulse/native"
export KIV_SPEECH_SINK=kiv_speech KIV_SPEAKER_MONITOR=kiv_speaker.monitor
cat >"$run_dir/pulse/kiv.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$run_dir/pulse/native
load-module module-null-sink sink_name=kiv_speech rate=48000 channels=1 sink_properties=device.description=KivSpeech
load-module module-null-sink sink_name=kiv_speaker rate=48000 channels=2 sink_properties=device.description=KivSpeaker
set-default-sink kiv_speaker
set-default-source kiv_speech.monitor
EOF
XDG_CONFIG_HOME="$run_dir/xdg-config" pulseaudio --system=no --daemonize=no -n \
  --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  --log-target="file:$run_dir/pulse/daemon.log" -F "$run_dir/pulse/kiv.pa" &
pulse_pid=$!
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$pulse_pid" 2>/dev/null || { cat "$run_dir/pulse/daemon.log" >&2; log "PulseAudio did not start"; exit 1; }
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { log "PulseAudio does not answer"; exit 1; }

# --- Wine ---------------------------------------------------------------------------------------
unset DISPLAY WAYLAND_DISPLAY
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation prompts.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine_version="$(wine --version 2>/dev/null | sed 's/[^A-Za-z0-9.]\+/-/g')"
template="$KIV_WIN_CACHE/wineprefix-win32-$wine_version"
if [ ! -f "$template/.complete" ]; then
  mkdir -p "$KIV_WIN_CACHE"
  exec 8>"$KIV_WIN_CACHE/.wine-lock"
  flock 8
  if [ ! -f "$template/.complete" ]; then
    log "making a 32-bit Wine prefix template (once per Wine version)"
    rm -rf "$template"
    WINEPREFIX="$template" wineboot -i >/dev/null 2>&1
    WINEPREFIX="$template" wineserver -w
    touch "$template/.complete"
  fi
  exec 8>&-
fi
export WINEPREFIX="$run_dir/wine"
cp -a "$template" "$WINEPREFIX"
rm -f "$WINEPREFIX/.complete"

export KIV_WIN_RUN_DIR="$run_dir"
"$@"
