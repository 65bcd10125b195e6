#!/usr/bin/env bash
# Runs a driver (drive_kestro.py, drive_signin.py) against the real kestro on a private Xvfb
# display, inside a private D-Bus session, with a throw-away home and data folders (so the
# program starts without an account).
#
#   run.sh DRIVER BUILD/host/kestro
#   run.sh --backend BUILD/tests/stand-ins/kestro-standin-backend DRIVER BUILD/host/kestro
#
# With --backend the program is pointed at the backend's stand-in program (the sample world),
# in English, with an unlocked keyring in the session to keep its sign-in in; the driver gets
# the stand-in's log of requests as its third argument.
set -euo pipefail
backend=""
if [ "${1:-}" = "--backend" ]; then
  backend=$2
  shift 2
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/session.sh"
driver=$here/$1
kestro=$2
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (bash scripts/install-deps installs xvfb, at-spi2-core and python3-pyatspi)"
  exit 77
fi
for need in dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$need" >/dev/null 2>&1 || { echo "FAIL: $need is missing (bash scripts/install-deps)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "FAIL: python3-pyatspi is missing (bash scripts/install-deps)"; exit 1; }
if [ -n "$backend" ]; then
  command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "FAIL: gnome-keyring-daemon is missing (bash scripts/install-deps)"; exit 1; }
fi

work=$(mktemp -d /tmp/kestro-atspi.XXXXXX)
standin=""
cleanup() {
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work" 1024x800x24 || exit 1
display=$DISPLAY

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
if [ -z "$backend" ]; then
  env -u LOCALAPPDATA HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" \
    dbus-run-session -- /usr/bin/python3 "$driver" "$kestro" "$display"
  exit
fi

# The backend's stand-in with the sample world, on a port of its own; it writes env.sh once
# its hosts listen.
world=$here/../../stand-ins/backend/sample-world.json
"$backend" --world "$world" --dir "$work/backend" --log "$work/backend.log" >"$work/backend.out" 2>&1 &
standin=$!
for _ in $(seq 300); do
  [ -s "$work/backend/env.sh" ] && break
  kill -0 "$standin" 2>/dev/null || { cat "$work/backend.out"; echo "FAIL: the backend's stand-in did not start"; exit 1; }
  sleep 0.1
done
[ -s "$work/backend/env.sh" ] || { echo "FAIL: the backend's stand-in did not get ready"; exit 1; }
# English, so that the driver finds the controls by their English names.
mkdir -p "$work/data/Kestro"
echo '{"lang":"en"}' >"$work/data/Kestro/prefs.json"

env -u LOCALAPPDATA -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP HOME="$work/home" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    . "$1"
    . "$2"
    unlock_keyring
    exec /usr/bin/python3 "$3" "$4" "$5" "$6"
  ' bash "$work/backend/env.sh" "$here/../../support/session.sh" "$driver" "$kestro" "$display" "$work/backend.log"
