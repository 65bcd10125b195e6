#!/usr/bin/env bash
# Runs the real kestro under Xvfb, in a private D-Bus session with an unlocked keyring and the
# accessibility bus, in a throw-away home and data folder, and drives it with drive_app.py.
# Usage: app_under_xvfb.sh KESTRO KESTRO_CLI
set -euo pipefail
kestro=$1
cli=$2
here=$(cd "$(dirname "$0")" && pwd)

scratch=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_RUNTIME_DIR="$scratch/run" LOCALAPPDATA="$scratch/data"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$LOCALAPPDATA/Kestro" "$scratch/work"
chmod 700 "$XDG_RUNTIME_DIR"
# English, so that the test finds the tray's labels by their English names.
echo '{"lang":"en"}' > "$LOCALAPPDATA/Kestro/prefs.json"
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP

# Xvfb picks a free display and tells its number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$scratch/display" ] || { echo "Xvfb did not tell its display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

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
  /usr/bin/python3 "$0" "$@"
' "$here/drive_app.py" "$kestro" "$cli" "$LOCALAPPDATA" "$scratch/work"
