#!/usr/bin/env bash
# Runs the real kestro under Xvfb, in a private D-Bus session with an unlocked keyring and the
# accessibility bus, in a throw-away home and data folder, and drives it with drive_app.py.
# Usage: app_under_xvfb.sh KESTRO KESTRO_CLI
set -euo pipefail
kestro=$1
cli=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/session.sh"

scratch=$(mktemp -d)
cleanup() {
  stop_xvfb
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

start_xvfb "$scratch" 1280x1024x24 || exit 1

dbus-run-session -- bash -c '
  set -euo pipefail
  . "$0"
  unlock_keyring
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  spi=$!
  trap "kill $spi 2>/dev/null || true" EXIT
  /usr/bin/python3 "$@"
' "$here/../support/session.sh" "$here/drive_app.py" "$kestro" "$cli" "$LOCALAPPDATA" "$scratch/work"
