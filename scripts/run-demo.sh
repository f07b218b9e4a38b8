#!/usr/bin/env bash
# Runs the call demo with the given options.
set -euo pipefail
build=${1:-build}
shift || true
demo="$build/bin/kivcall"
if [ ! -x "$demo" ]; then
  echo "run-demo: the call demo ($demo) is not part of this build yet" >&2
  exit 1
fi
export KIV_MODULE_DIR="$(cd "$build/lib" && pwd)"
# The speaker recording goes to the build folder unless the caller names a file.
case " $* " in
  *" --output "*) exec "$demo" "$@" ;;
  *) exec "$demo" --output "$build/kivcall-out.wav" "$@" ;;
esac
