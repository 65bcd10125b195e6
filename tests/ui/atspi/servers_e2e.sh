#!/usr/bin/env bash
# Runs the servers end-to-end test (a gtest binary that starts kestro and drive_servers.py) on a
# private Xvfb display, inside a private D-Bus session with an unlocked keyring and the
# accessibility bus, in a throw-away home. Skipped (77) only without Xvfb.
#
#   servers_e2e.sh TEST_BINARY [GTEST ARGS…]
set -euo pipefail
binary=$1
shift
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (bash scripts/install-deps installs xvfb, at-spi2-core and python3-pyatspi)"
  exit 77
fi
for need in dbus-run-session gnome-keyring-daemon /usr/libexec/at-spi-bus-launcher; do
  command -v "$need" >/dev/null 2>&1 || { echo "FAIL: $need is missing (bash scripts/install-deps)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "FAIL: python3-pyatspi is missing (bash scripts/install-deps)"; exit 1; }

scratch=$(mktemp -d /tmp/kestro-servers-e2e.XXXXXX)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$scratch/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "FAIL: Xvfb did not report its display"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP LOCALAPPDATA

dbus-run-session -- bash -c '
  set -euo pipefail
  echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 1 100); do
    [ -f "$HOME/.local/share/keyrings/login.keyring" ] && break
    sleep 0.1
  done
  [ -f "$HOME/.local/share/keyrings/login.keyring" ] || { echo "keyring did not start" >&2; exit 1; }
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  spi=$!
  trap "kill $spi 2>/dev/null || true" EXIT
  "$@"
' bash "$binary" "$@"
