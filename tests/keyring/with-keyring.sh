#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, in a
# throw-away HOME, so the Secret Service backend is exercised for real.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/.local/share" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 1 100); do
    [ -f "$HOME/.local/share/keyrings/login.keyring" ] && break
    sleep 0.1
  done
  [ -f "$HOME/.local/share/keyrings/login.keyring" ] || { echo "keyring did not start" >&2; exit 1; }
  "$@"
' bash "$@"
