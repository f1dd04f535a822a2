#!/usr/bin/env bash
# Runs a command inside the current (private) D-Bus session with a gnome-keyring Secret Service
# whose login keyring is unlocked by a test password, in a throw-away home folder.
# Usage: dbus-run-session -- keyring_session.sh COMMAND [ARGS...]
set -euo pipefail

parent="${TELVA_TEST_TMP:-${TMPDIR:-/tmp}}"
mkdir -p "$parent"
base="$(mktemp -d "$parent/keyring.XXXXXX")"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$base"
}
trap cleanup EXIT

export HOME="$base/home" XDG_DATA_HOME="$base/home/data" XDG_CONFIG_HOME="$base/home/config"
export XDG_CACHE_HOME="$base/home/cache" XDG_RUNTIME_DIR="$base/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# The daemon reads the password on standard input and creates or unlocks the login keyring.
printf '%s' 'keyring-test-password' \
  | gnome-keyring-daemon --foreground --unlock --components=secrets >"$base/daemon.log" 2>&1 &
daemon=$!

# Wait until it owns the Secret Service name; otherwise the bus would start a second, locked one.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q 'boolean true'; then
    "$@"
    exit $?
  fi
  sleep 0.1
done
echo "keyring_session: the Secret Service did not start" >&2
cat "$base/daemon.log" >&2
exit 1
