# Sourced by the scripts that run the real window or need a keyring: a private X display and an
# unlocked keyring.

# start_xvfb DIR GEOMETRY: Xvfb on a display it picks itself (it writes the number into
# DIR/display), so parallel runs never collide. Sets DISPLAY and XVFB_PID; fails with Xvfb's
# own log when it does not come up. stop_xvfb ends it.
start_xvfb() {
  local dir=$1 geometry=$2
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || { cat "$dir/xvfb.log"; echo "FAIL: Xvfb did not start"; return 1; }
    sleep 0.1
  done
  [ -s "$dir/display" ] || { echo "FAIL: Xvfb did not report its display"; return 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}

# unlock_keyring: an unlocked gnome-keyring in this D-Bus session, its files under the data home.
unlock_keyring() {
  local file=${XDG_DATA_HOME:-$HOME/.local/share}/keyrings/login.keyring
  echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 100); do
    [ -f "$file" ] && return 0
    sleep 0.1
  done
  echo "FAIL: the keyring did not start"
  return 1
}
