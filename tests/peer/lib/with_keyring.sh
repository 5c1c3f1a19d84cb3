#!/usr/bin/env bash
# with_keyring.sh COMMAND...: inside a session bus, starts gnome-keyring unlocked (a password on
# its standard input), waits for the Secret Service name, runs COMMAND and stops the keyring.
# Exits with COMMAND's status.
set -euo pipefail
printf 'peer-keyring-password' | /usr/bin/gnome-keyring-daemon --foreground --unlock \
  --components=secrets >"$HOME/run/keyring.out" 2>&1 &
keyring=$!
for _ in $(seq 1 200); do
  if /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then break; fi
  sleep 0.05
done
status=0
"$@" || status=$?
kill "$keyring" 2>/dev/null || true
exit "$status"
