#!/usr/bin/env bash
# The apps screen end to end in the real kestro: connected in proxy-only mode to a real VLESS
# server on loopback (Debian's v2ray, the stand-in cores), drive_apps.py opens the apps screen
# through the accessibility tree, switches on all Iranian sites, applies, and reads the rules of
# the rebuilt connection's sing-box from its log.
#
# Everything runs on a private Xvfb display inside a private D-Bus session with an unlocked
# keyring and the accessibility bus, with a throw-away home and data folder.
#
#   apps_run.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/session.sh"
kestro=$build/host/kestro
cli=$build/cli/kestro-cli
page_server=$build/tests/stand-ins/kestro-test-target
cores=$build/tests/core

if [ -z "${KESTRO_APPS_SESSION:-}" ]; then
  command -v Xvfb >/dev/null 2>&1 || { echo "SKIPPED: Xvfb is not installed (bash scripts/install-deps)"; exit 77; }
  for tool in v2ray openssl dbus-run-session gnome-keyring-daemon python3 /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (bash scripts/install-deps)"; exit 1; }
  done
  for f in "$kestro" "$cli" "$page_server" "$cores/kestro-xray" "$cores/kestro-singbox"; do
    [ -x "$f" ] || { echo "FAIL: $f was not built"; exit 1; }
  done
  scratch=$(mktemp -d /tmp/kestro-apps.XXXXXX)
  cleanup() {
    stop_xvfb
    rm -rf "$scratch"
  }
  trap cleanup EXIT
  start_xvfb "$scratch" 1024x900x24 || exit 1
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
  export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run" LOCALAPPDATA="$scratch/data"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$LOCALAPPDATA/Kestro"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP
  KESTRO_APPS_SESSION="$scratch" dbus-run-session -- bash "$0" "$@"
  exit $?
fi

# ---- inside the private session
scratch=$KESTRO_APPS_SESSION
unlock_keyring

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() { python3 -c "import socket; s=socket.socket(); s.bind((\"${1:-127.0.0.1}\",0)); print(s.getsockname()[1])"; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: nothing listens on ${2:-127.0.0.1}:$1"
  return 1
}

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)

# The web behind the tunnel (HTTPS with a CA made here), and a VLESS server on another
# loopback address.
ssl=$scratch/ssl && mkdir -p "$ssl"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$ssl/ca.key" -out "$ssl/ca.crt" -days 1 -subj "/CN=Kestro Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout "$ssl/localhost.key" -out "$ssl/localhost.csr" -subj /CN=localhost 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$ssl/ext.cnf"
openssl x509 -req -in "$ssl/localhost.csr" -CA "$ssl/ca.crt" -CAkey "$ssl/ca.key" -CAcreateserial \
  -out "$ssl/localhost.crt" -days 1 -extfile "$ssl/ext.cnf" 2>/dev/null
http_port=$(free_port)
https_port=$(free_port)
"$page_server" --http "$http_port" --https "$https_port" --cert "$ssl/localhost.crt" --key "$ssl/localhost.key" \
  --log "$scratch/requests.log" >"$scratch/page_server.out" 2>&1 &
pids+=($!)
wait_port "$http_port" && wait_port "$https_port"
vless_port=$(free_port 127.0.0.2)
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat >"$scratch/vless-server.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.2", "port": $vless_port, "protocol": "vless",
                "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"}}],
  "outbounds": [{"protocol": "freedom"}]
}
EOF
v2ray -config "$scratch/vless-server.json" >"$scratch/vless-server.out" 2>&1 &
pids+=($!)
wait_port "$vless_port" 127.0.0.2

export KESTRO_CORE_DIR=$cores
export KESTRO_CHECK_HOST=localhost:$https_port
export KESTRO_TELEGRAM_API_HOST=localhost:$https_port
export KESTRO_CA_FILE=$ssl/ca.crt SSL_CERT_FILE=$ssl/ca.crt
export KESTRO_CHECK_HTTP_URL=http://localhost:$http_port/generate_204
export KESTRO_TRACE_URL=http://localhost:$http_port/cdn-cgi/trace
# English, so that the driver finds the controls by their English names.
echo '{"lang":"en"}' >"$LOCALAPPDATA/Kestro/prefs.json"
"$cli" mode proxy >/dev/null
"$cli" import "vless://$uuid@127.0.0.2:$vless_port?encryption=none&security=none&type=tcp#Test%20Germany" >/dev/null

/usr/bin/python3 "$here/drive_apps.py" "$kestro" "$cli" "$LOCALAPPDATA/Kestro"
