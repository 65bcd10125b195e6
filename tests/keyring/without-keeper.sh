#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus that has no Secret Service, running or
# startable (the session's own policy, no service folders), in a throw-away HOME.
set -euo pipefail
scratch=$(mktemp -d)
cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$scratch/bus.conf" --fork --print-address=3 --print-pid=4 3>"$scratch/address" 4>"$scratch/pid"
address=$(head -1 "$scratch/address") pid=$(head -1 "$scratch/pid")
trap 'kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch" DBUS_SESSION_BUS_ADDRESS="$address"
"$@"
