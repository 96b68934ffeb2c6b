#!/bin/bash
# Runs a test program on a private virtual display and session bus, with
# scratch home and cache folders, so the window tests need no desktop. When
# no display can be started the program still runs, told why, and skips.
set -u
scratch=$(mktemp -d /tmp/qorv-display.XXXXXX)
chmod 700 "$scratch"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/home" "$scratch/cache" "$scratch/data" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 QORV_SCRATCH="$scratch"

if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  export QORV_NO_DISPLAY="Xvfb or dbus-run-session is not installed"
  exec "$@"
fi
# Xvfb picks a free display itself and writes its number to the pipe.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 100); do
  if read -r -t 0.1 display <&3 && [ -n "$display" ]; then break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
done
exec 3>&-
if [ -z "$display" ]; then
  export QORV_NO_DISPLAY="Xvfb did not start: $(tail -n 3 "$scratch/xvfb.log" | tr '\n' ' ')"
  "$@"
  exit $?
fi
export DISPLAY=":$display"
dbus-run-session -- "$@"
