#!/usr/bin/env bash
# The application's secret store against a real Secret Service: a private D-Bus session (no
# service activation) with gnome-keyring unlocked in a fresh home folder, and secret-tool as an
# independent client. Then the same calls in a session where no Secret Service runs: every one
# fails, and nothing is written under the home folder.
set -euo pipefail
connect_tests="$BRANTEL_BUILD_DIR/app/connect_tests"

work="$(mktemp -d /var/tmp/brantel-secrets-peer.XXXXXX)"
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A session bus of our own: it listens in the work folder and starts no service on demand.
mkdir -p -m 0700 "$work/bus"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

session() {  # session HOME_DIR COMMAND...: runs COMMAND in a private session with a clean env
  local home="$1"; shift
  mkdir -p -m 0700 "$home" "$home/run"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    BRANTEL_BUILD_DIR="$BRANTEL_BUILD_DIR" \
    /usr/bin/dbus-run-session --config-file="$work/bus.conf" -- "$@"
}

# Stage 1: gnome-keyring unlocked with a password on its standard input.
cat >"$work/keyring-stage.sh" <<'STAGE'
set -euo pipefail
printf 'peer-keyring-password' | /usr/bin/gnome-keyring-daemon --foreground --unlock \
  --components=secrets >"$HOME/run/keyring.out" 2>&1 &
echo $! >"$HOME/run/keyring.pid"
for _ in $(seq 1 200); do
  if /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then break; fi
  sleep 0.05
done
status=0
BRANTEL_SECRET_PEER_STAGE=keyring "$BRANTEL_BUILD_DIR/app/connect_tests" \
  --gtest_filter='SecretServicePeer.Keyring:SecretServicePeer.KeychainRows:SecretServicePeer.CommitConnection' || status=$?
kill "$(cat "$HOME/run/keyring.pid")" 2>/dev/null || true
exit "$status"
STAGE
session "$work/home-keyring" bash "$work/keyring-stage.sh" >"$work/keyring.log" 2>&1 ||
  { cat "$work/keyring.log"; fail "the store against gnome-keyring"; }
grep -q 'PASSED.*3 tests' "$work/keyring.log" || { cat "$work/keyring.log"; fail "the keyring stage did not run"; }

# Stage 2: the same bus without a Secret Service.
session "$work/home-empty" env BRANTEL_SECRET_PEER_STAGE=no-service "$connect_tests" \
  --gtest_filter='SecretServicePeer.NoService' >"$work/empty.log" 2>&1 ||
  { cat "$work/empty.log"; fail "the store without a Secret Service"; }
grep -q 'PASSED.*1 test' "$work/empty.log" || { cat "$work/empty.log"; fail "the no-service stage did not run"; }
leftover="$(find "$work/home-empty" -type f ! -path "$work/home-empty/run/*" | head -5)"
[ -z "$leftover" ] || fail "files appeared under HOME without a Secret Service: $leftover"

echo "secret store against the Secret Service: ok"
