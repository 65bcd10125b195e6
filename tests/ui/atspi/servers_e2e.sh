#!/usr/bin/env bash
# Runs the servers end-to-end test (a gtest binary that starts kestro and drive_servers.py) on a
# private Xvfb display, inside a private D-Bus session with an unlocked keyring and the
# accessibility bus, in a throw-away home. Skipped (77) only without Xvfb.
#
#   servers_e2e.sh TEST_BINARY [GTEST ARGS…]
set -euo pipefail
. "$(dirname "$0")/../../support/session.sh"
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
cleanup() {
  stop_xvfb
  rm -rf "$scratch"
}
trap cleanup EXIT

start_xvfb "$scratch" 1024x800x24 || exit 1

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP LOCALAPPDATA

dbus-run-session -- bash -c '
  set -euo pipefail
  . "$0"
  unlock_keyring
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  spi=$!
  trap "kill $spi 2>/dev/null || true" EXIT
  "$@"
' "$(dirname "$0")/../../support/session.sh" "$binary" "$@"
