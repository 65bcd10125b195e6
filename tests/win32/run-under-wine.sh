#!/usr/bin/env bash
# Runs the cross-built Win32 suite under Wine, headless, in a prefix of its own.
# Usage: run-under-wine.sh SUITE.exe PREFIX [gtest arguments...]
set -uo pipefail
exe=$1
# Wine takes only an absolute prefix.
prefix=$(realpath -m -- "$2")
shift 2

fail() {
  echo "win32 suite: FAILED: $*" >&2
  exit 1
}

[ -f "$exe" ] || fail "$exe was not built (is MinGW-w64 installed? run scripts/install-deps)"
command -v wine >/dev/null || fail "Wine is not installed (run scripts/install-deps)"

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko set-up dialogs, and no display: everything runs headless.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Only this prefix's server is stopped, also when the suite fails or hangs.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$prefix/system.reg" ]; then
  echo "win32 suite: creating the Wine prefix $prefix"
  rm -rf "$prefix"
  mkdir -p "$prefix"
  if ! timeout 300 wine wineboot --init >"$prefix.log" 2>&1 || ! timeout 120 wineserver -w; then
    rm -rf "$prefix"
    fail "Wine could not create its prefix (see $prefix.log)"
  fi
fi

# Windows without a display: Wine's null graphics driver (otherwise no window can be created,
# and the catalogue's tests need top-level windows).
if ! grep -q '"Graphics"="null"' "$prefix/user.reg" 2>/dev/null; then
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 &&
    timeout 120 wineserver -w || fail "Wine could not be set to its null graphics driver"
fi

timeout 600 wine "$exe" "$@"
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "win32 suite: PASSED under $(wine --version)"
else
  [ "$rc" -eq 124 ] && fail "the suite did not finish within 600 s"
  fail "the suite exited with $rc"
fi
