#!/usr/bin/env bash
# The daemon started by scripts/daemon-local (what scripts/run starts) as root hands its control
# token to the user who invoked the script, so a desktop client running as that user can read it
# and is answered; another user cannot read it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/lib/daemon.sh"
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip_script "run-token needs root to start the daemon as root"

work="$(mktemp -d /var/tmp/brantel-run.XXXXXX)"
chmod 0755 "$work"
pid=""
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
control="$(free_port)"
SUDO_USER=nobody BRANTEL_DATA_ROOT="$work/data" BRANTEL_LISTEN="127.0.0.1:$(free_port)" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control" bash "$top/scripts/daemon-local" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$control/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out"; fail "daemon-local exited early"; }
  sleep 0.1
done
as_nobody() { /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
token="$(as_nobody cat "$work/data/control-token")" || fail "the invoking user cannot read the token"
[ "$token" = "$(cat "$work/data/control-token")" ] || fail "the user read another token"
code="$(as_nobody curl -s -o /dev/null -w '%{http_code}' -H "X-Brantel-Token: $token" \
  "http://127.0.0.1:$control/status")"
[ "$code" = 200 ] || fail "GET /status with the user's token answered $code"
if /usr/bin/setpriv --reuid=daemon --regid=daemon --clear-groups cat "$work/data/control-token" >/dev/null 2>&1; then
  fail "another user can read the token"
fi
echo "run token: ok"
