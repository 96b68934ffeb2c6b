#!/bin/bash
# Smoke run of the Windows program under Wine on a private virtual display:
#   1. core mode reads the configuration line and answers the core's refusal
#      ("error ...", exit 1), and exit 2 when no configuration arrives;
#   2. a GUI start opens its data (state.json appears) and holds the lock;
#      a second start hands its arguments over the lock's pipe and ends
#      with 0 while the first still runs.
# The first start then stops at its message box, as WebView2 is not there.
# usage: wine_smoke.sh path/to/qorvsvpn.exe   (exit 77: Wine or Xvfb missing)
set -u
exe=$(realpath "$1")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ] || ! command -v xvfb-run >/dev/null; then
  echo "skipped: wine64 or xvfb-run is not installed"
  exit 77
fi
scratch=$(mktemp -d /tmp/qorv-wine.XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all
# Ends this prefix's Wine processes and waits for them.
stop_wine() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
}
cleanup() {
  stop_wine
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

out=$(printf '{"log":{}}\n' | timeout 120 "$wine" "$exe" --qorvs-core 2>/dev/null)
code=$?
[ "$code" = 1 ] || fail "core mode with a configuration exits $code, not 1"
[[ "$out" == "error "* ]] || fail "core mode answers '$out', not an error line"
printf '' | timeout 60 "$wine" "$exe" --qorvs-core >/dev/null 2>&1
code=$?
[ "$code" = 2 ] || fail "core mode without a configuration exits $code, not 2"

# Wine's desktop started by the runs above has no display; the GUI runs
# need a fresh one on the virtual display.
stop_wine

mkdir -p "$scratch/data"
export QORVS_DATA_DIR="Z:$scratch/data"
cat >"$scratch/gui.sh" <<'INNER'
set -u
"$WINE" "$EXE" >/dev/null 2>&1 &
first=$!
for _ in $(seq 1 120); do
  [ -e "$DATA/state.json" ] && break
  kill -0 "$first" 2>/dev/null || { echo "FAIL: the first start ended early"; exit 1; }
  sleep 0.5
done
[ -e "$DATA/state.json" ] || { echo "FAIL: the first start never opened its data"; exit 1; }
# The lock is taken before the data is opened, so it is held by now.
kill -0 "$first" 2>/dev/null || { echo "FAIL: the first start ended after opening its data"; exit 1; }
timeout 60 "$WINE" "$EXE" --autostart >/dev/null 2>&1
code=$?
[ "$code" = 0 ] || { echo "FAIL: the second start exits $code, not 0"; exit 1; }
kill -0 "$first" 2>/dev/null || { echo "FAIL: the first start did not keep running"; exit 1; }
kill "$first"
exit 0
INNER
WINE="$wine" EXE="$exe" DATA="$scratch/data" timeout 300 xvfb-run -a -s "-screen 0 1280x800x24" bash "$scratch/gui.sh" ||
  fail "GUI start and lock"
echo "qorvsvpn.exe under Wine: ok"
