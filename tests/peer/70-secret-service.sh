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

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/secret_session.sh"
source "$here/lib/stages.sh"
secret_bus_config "$work"

# Stage 1: gnome-keyring unlocked with a password on its standard input.
secret_session "$work" "$work/home-keyring" -- bash "$here/lib/with_keyring.sh" \
  env BRANTEL_SECRET_PEER_STAGE=keyring "$connect_tests" \
  --gtest_filter='SecretServicePeer.Keyring:SecretServicePeer.KeychainRows:SecretServicePeer.CommitConnection' \
  >"$work/keyring.log" 2>&1 || { cat "$work/keyring.log"; fail "the store against gnome-keyring"; }
stage_passed "$work/keyring.log" 3 || fail "the keyring stage did not run"

# Stage 2: the same bus without a Secret Service.
secret_session "$work" "$work/home-empty" -- env BRANTEL_SECRET_PEER_STAGE=no-service "$connect_tests" \
  --gtest_filter='SecretServicePeer.NoService' >"$work/empty.log" 2>&1 ||
  { cat "$work/empty.log"; fail "the store without a Secret Service"; }
stage_passed "$work/empty.log" 1 || fail "the no-service stage did not run"
leftover="$(find "$work/home-empty" -type f ! -path "$work/home-empty/run/*" | head -5)"
[ -z "$leftover" ] || fail "files appeared under HOME without a Secret Service: $leftover"

echo "secret store against the Secret Service: ok"
