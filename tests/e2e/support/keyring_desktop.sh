#!/usr/bin/env bash
# Runs a command as on a desktop with a system keyring: inside the test's private D-Bus session
# and X server (dbus-run-session -- xvfb-run -- keyring_desktop.sh STATE_DIR COMMAND...).
#
# Services that the session bus starts show their windows on this X display, the keyring's own
# prompter (gcr-prompter) included; a gnome-keyring Secret Service runs with a login keyring
# whose password is "keyring-test-password", unlocked at first; STATE_DIR/session.env tells the
# test the bus and the display, so it can lock the keyring, watch for prompts and answer them.
set -euo pipefail
state="$1"
shift

dbus-update-activation-environment DISPLAY XAUTHORITY

printf '%s' 'keyring-test-password' \
  | gnome-keyring-daemon --foreground --unlock --components=secrets >"$state/keyring.log" 2>&1 &

# Wait until it owns the Secret Service name; otherwise the bus would start a second one.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q 'boolean true'; then
    {
      printf 'DBUS_SESSION_BUS_ADDRESS=%s\n' "$DBUS_SESSION_BUS_ADDRESS"
      printf 'DISPLAY=%s\n' "$DISPLAY"
      printf 'XAUTHORITY=%s\n' "${XAUTHORITY:-}"
    } >"$state/session.env.part"
    mv "$state/session.env.part" "$state/session.env"
    exec "$@"
  fi
  sleep 0.1
done
echo "keyring_desktop: the Secret Service did not start" >&2
cat "$state/keyring.log" >&2
exit 1
