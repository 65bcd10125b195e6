#!/usr/bin/env bash
# Runs drive_kestro.py against the real kestro on a private Xvfb display, inside a private D-Bus
# session, with a throw-away home and data folders (so the program starts without an account).
#
#   run.sh BUILD/host/kestro
set -euo pipefail
kestro=$1
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (bash scripts/install-deps installs xvfb, at-spi2-core and python3-pyatspi)"
  exit 77
fi
for need in dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$need" >/dev/null 2>&1 || { echo "FAIL: $need is missing (bash scripts/install-deps)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "FAIL: python3-pyatspi is missing (bash scripts/install-deps)"; exit 1; }

work=$(mktemp -d /tmp/kestro-atspi.XXXXXX)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1024x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not report its display"; exit 1; }
display=":$(tr -d '[:space:]' <"$work/display")"

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
env -u LOCALAPPDATA HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" \
  dbus-run-session -- /usr/bin/python3 "$here/drive_kestro.py" "$kestro" "$display"
