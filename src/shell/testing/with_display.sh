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
# The first display number with no server and no stale lock; Xvfb is up once
# its socket appears.
display=""
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then display=$n; break; fi
  kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; xvfb_pid=""
done
if [ -z "$display" ]; then
  export QORV_NO_DISPLAY="Xvfb did not start: $(tail -n 3 "$scratch/xvfb.log" | tr '\n' ' ')"
  "$@"
  exit $?
fi
export DISPLAY=":$display"
dbus-run-session -- "$@"
