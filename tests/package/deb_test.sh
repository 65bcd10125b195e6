#!/usr/bin/env bash
# Installs the Debian package into this machine as a user would (apt-get install ./kestro_*.deb),
# runs what it installed (kestro-cli, the service, the window), checks owners and modes, purges it and checks that nothing of it is
# left: files, the unit, the group.
#
# It changes the machine (files in /usr, a group, the service's folders), so it runs only as
# root and when asked: KESTRO_MACHINE_TESTS=1 (.ci/run sets it, on a throw-away machine).
# Otherwise it is skipped (exit 77). Build the package first: cmake --build build --target package
#
# usage: deb_test.sh BUILD_DIR WITH_KEYRING_SCRIPT
set -euo pipefail
build=$1
with_keyring=$2

if [ "${KESTRO_MACHINE_TESTS:-}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs into this machine; runs as root with KESTRO_MACHINE_TESTS=1 (as .ci/run does)"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

shopt -s nullglob
debs=("$build"/kestro_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || die "expected one kestro_<version>_amd64.deb in $build (cmake --build $build --target package), found ${#debs[@]}"
deb=$(realpath "${debs[0]}")
version=$(dpkg-deb -f "$deb" Version)
dpkg-query -W -f='${Status}' kestro 2>/dev/null | grep -q 'installed' && die "kestro is installed on this machine already"
had_group=false
getent group kestro >/dev/null && had_group=true

service_pid=""
installed=false
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  # The machine is left as it was, also after a failure.
  if $installed; then apt-get purge -y -qq kestro >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
echo "== install $deb"
apt-get install -y -qq --no-install-recommends "$deb" >/tmp/kestro-deb-install.log 2>&1 || {
  cat /tmp/kestro-deb-install.log >&2
  die "apt-get install failed"
}
installed=true
dpkg-query -W -f='${Status}' kestro | grep -q 'install ok installed' || die "dpkg does not list kestro as installed"
mapfile -t files < <(dpkg-query -L kestro)

echo "== what it installed"
for f in /usr/bin/kestro /usr/bin/kestro-cli /usr/bin/kestro-service /usr/lib/kestro/libkestro_app.so.0 /usr/lib/kestro/libkestro_core.so.0 \
         /usr/lib/systemd/system/kestro-service.service /usr/share/applications/kestro.desktop \
         /usr/share/metainfo/kestro.metainfo.xml /usr/share/icons/hicolor/scalable/apps/kestro.svg \
         /usr/share/icons/hicolor/256x256/apps/kestro.png /usr/share/doc/kestro/copyright \
         /usr/share/doc/kestro/README.Debian /usr/share/doc/kestro/notices/Vazirmatn-OFL.txt \
         /usr/share/doc/kestro/notices/world110.NOTICE /usr/share/doc/kestro/notices/iran_ipv4.NOTICE \
         /usr/share/doc/kestro/notices/iran_ipv4.GeoLite2-EULA.txt; do
  [ -e "$f" ] || fail "missing: $f"
done
[ -d /usr/lib/kestro/core ] || fail "missing: the core folder /usr/lib/kestro/core"
grep -qx 'MimeType=x-scheme-handler/kestro;' /usr/share/applications/kestro.desktop || fail "the desktop entry does not handle kestro:// links"
grep -qx 'Exec=kestro %u' /usr/share/applications/kestro.desktop || fail "the desktop entry's Exec is not 'kestro %u'"
grep -qx 'ExecStart=/usr/bin/kestro-service' /usr/lib/systemd/system/kestro-service.service || fail "the unit does not start /usr/bin/kestro-service"
# Nothing for building against the app: no headers, no development links.
for f in "${files[@]}"; do
  case "$f" in
    /usr/include/*|*.so|*.a|*.pc|*/cmake/*) fail "a development file in the package: $f" ;;
  esac
done
# Nor does it pull in anything for development.
dev=$(bash "$(dirname "$0")/../../scripts/deb-closure" --dev "$deb")
[ -z "$dev" ] || fail "the package pulls in development packages: $(tr '\n' ' ' <<<"$dev")"
# Every library the programs load is on the machine (the package holds the app's own).
for p in /usr/bin/kestro /usr/bin/kestro-cli /usr/bin/kestro-service; do
  missing=$(ldd "$p" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$p loads a library that is not installed: $missing"
done
# The app's own libraries come from the package's private folder, never from elsewhere.
for p in /usr/bin/kestro /usr/bin/kestro-cli; do
  ours=$(ldd "$p" | awk '$1 ~ /^libkestro_/ { print $1 " " $3 }')
  [ -n "$ours" ] || fail "$p loads none of the app's libraries"
  while read -r name path; do
    [ "$(realpath "$path")" = "$(realpath "/usr/lib/kestro/$name")" ] || fail "$p loads $name from $path, not /usr/lib/kestro"
  done <<<"$ours"
done
ldd /usr/bin/kestro-cli | grep -q libkestro_core.so.0 || fail "kestro-cli does not load libkestro_core.so.0"
# Stripped: the package is not the build tree's debug build.
for f in /usr/bin/kestro /usr/bin/kestro-cli /usr/bin/kestro-service /usr/lib/kestro/libkestro_*.so.0; do
  readelf -S --wide "$f" | grep -q -E '\.(symtab|debug_info) ' && fail "$f is not stripped"
done

echo "== owners and modes"
# Every file and folder of the package, and the service's folders: root's, and writable by no
# one else. The service runs sing-box from /usr/lib/kestro/core as root.
for f in "${files[@]}" /var/lib/kestro /var/log/kestro; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  [ -L "$f" ] && continue
  read -r owner group mode < <(stat -c '%U %G %a' "$f")
  [ "$owner:$group" = root:root ] || fail "$f is $owner:$group, not root:root"
  [ $((8#$mode & 8#022)) -eq 0 ] || fail "$f has mode $mode: writable by group or others"
done
[ "$(stat -c %a /var/lib/kestro)" = 700 ] || fail "/var/lib/kestro has mode $(stat -c %a /var/lib/kestro), not 700"
for f in /usr/bin/kestro /usr/bin/kestro-cli /usr/bin/kestro-service; do
  [ "$(stat -c %a "$f")" = 755 ] || fail "$f has mode $(stat -c %a "$f"), not 755"
done
[ "$(stat -c %a /usr/lib/systemd/system/kestro-service.service)" = 644 ] || fail "the unit is not 0644"
# Every folder above the core folder too, as the service's own check of a folder demands.
d=/usr/lib/kestro/core
while :; do
  read -r owner mode < <(stat -L -c '%U %a' "$d")
  [ "$owner" = root ] && [ $((8#$mode & 8#022)) -eq 0 ] || fail "$d is $owner's with mode $mode"
  [ "$d" = / ] && break
  d=$(dirname "$d")
done
getent group kestro >/dev/null || fail "the group kestro was not created"
gid=$(getent group kestro | cut -d: -f3)
[ -z "$gid" ] || [ "$gid" -lt 1000 ] || fail "the group kestro is no system group (gid $gid)"

echo "== kestro-cli --version"
out=$(/usr/bin/kestro-cli --version) || fail "kestro-cli --version failed"
echo "$out"
grep -q "$version" <<<"$out" || fail "kestro-cli --version does not name $version"

echo "== the service, as its unit starts it"
/usr/bin/kestro-service --socket /tmp/kestro-nope.sock >/dev/null 2>&1 && fail "the installed service took --socket"
exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/kestro-service.service)
# No systemd on CI's machine: started by hand as systemd would (root, no environment of ours).
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $exec_start >/tmp/kestro-deb-service.log 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  [ -S /run/kestro/service.sock ] && break
  sleep 0.05
done
[ -S /run/kestro/service.sock ] || fail "the service does not listen on /run/kestro/service.sock"
[ "$(stat -c '%U %a' /run/kestro)" = "root 755" ] || fail "/run/kestro is $(stat -c '%U %a' /run/kestro)"

echo "== kestro-cli doctor"
# A newcomer's first look: a fresh home and keyring. Only the cores are missing.
report=$(env -u KESTRO_CORE_DIR -u LOCALAPPDATA bash "$with_keyring" /usr/bin/kestro-cli doctor --json --lang en) && rc=0 || rc=$?
echo "$report"
[ "$rc" -eq 1 ] || fail "doctor exited with $rc, not 1 (the missing Xray core blocks connecting)"
python3 - "$report" <<'EOF' || fail "doctor found something else than the missing cores"
import json, sys
report = json.loads(sys.argv[1])
bad = []
checks = {c["id"]: c for c in report["checks"]}
folder = checks.get("core-folder", {})
if folder.get("detail") != "/usr/lib/kestro/core (installed under /usr)":
    bad.append("core folder: %r" % folder.get("detail"))
for core, name, file, level in (("xray", "Xray", "kestro-xray", "fail"), ("sing-box", "sing-box", "kestro-singbox", "warn")):
    c = checks.get(core, {})
    want = "The %s core is missing: there is no %s in /usr/lib/kestro/core." % (name, file)
    if c.get("status") != level or c.get("problem") != want:
        bad.append("%s: %s %r" % (core, c.get("status"), c.get("problem")))
for c in report["checks"]:
    if c["id"] not in ("xray", "sing-box") and c["status"] != "ok":
        bad.append("%s: %s %r" % (c["id"], c["status"], c.get("problem")))
if not checks.get("service", {}).get("detail", "").startswith("answers on /run/kestro/service.sock"):
    bad.append("service: %r" % checks.get("service"))
for b in bad:
    print("  unexpected:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

echo "== kestro, the window"
# The installed app finds its QML modules and draws its first frame (offscreen), and then ends
# on SIGTERM as on a log-out; the entries it writes for the user name the installed program.
env -u KESTRO_CORE_DIR -u LOCALAPPDATA bash "$with_keyring" bash -c '
  export QT_QPA_PLATFORM=offscreen LOCALAPPDATA="$HOME/data"
  /usr/bin/kestro >"$HOME/kestro.out" 2>&1 &
  app=$!
  for _ in $(seq 1 200); do
    grep -q "window: first frame" "$LOCALAPPDATA/Kestro/app.log" 2>/dev/null && break
    kill -0 $app 2>/dev/null || break
    sleep 0.1
  done
  kill $app 2>/dev/null
  wait $app && rc=0 || rc=$?
  status=0
  grep -q "window: first frame" "$LOCALAPPDATA/Kestro/app.log" 2>/dev/null || { echo "no first frame" >&2; status=1; }
  [ "$rc" -eq 0 ] || { echo "kestro ended with $rc" >&2; status=1; }
  if grep "qml: " "$LOCALAPPDATA/Kestro/app.log"; then echo "QML warnings" >&2; status=1; fi
  grep -qx "TryExec=/usr/bin/kestro" "$HOME/.local/share/applications/kestro.desktop" || { echo "the user entry does not name /usr/bin/kestro" >&2; status=1; }
  [ "$status" -eq 0 ] || { cat "$HOME/kestro.out" "$LOCALAPPDATA/Kestro/app.log" >&2; }
  exit $status
' || fail "the installed kestro did not start and end cleanly"

kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""

echo "== purge"
apt-get purge -y -qq kestro >/tmp/kestro-deb-purge.log 2>&1 || { cat /tmp/kestro-deb-purge.log >&2; die "apt-get purge failed"; }
installed=false
dpkg-query -W -f='${Status}' kestro 2>/dev/null | grep -q 'installed' && fail "dpkg still lists kestro"
for f in "${files[@]}"; do
  case "$f" in
    *kestro*) [ -e "$f" ] || [ -L "$f" ] && fail "left after the purge: $f" ;;
  esac
done
for f in /usr/lib/kestro /var/lib/kestro /var/log/kestro /run/kestro /usr/lib/systemd/system/kestro-service.service \
         /etc/systemd/system/multi-user.target.wants/kestro-service.service; do
  [ -e "$f" ] && fail "left after the purge: $f"
done
if $had_group; then
  getent group kestro >/dev/null || fail "the purge removed a group kestro that was there before the package"
else
  getent group kestro >/dev/null && fail "the group kestro is left after the purge"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package installs, runs and purges cleanly"
