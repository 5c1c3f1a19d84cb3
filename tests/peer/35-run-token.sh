#!/usr/bin/env bash
# The daemon started by scripts/daemon-local (what scripts/run starts) as root hands its control
# token to the user who invoked the script, so a desktop client running as that user can read it
# and is answered; another user cannot read it. Without BRANTEL_DATA_ROOT the data root is .data/
# in the work tree, and in a work tree below a folder every account may write (a clone under
# /var/tmp) a folder of its own under /var/lib/brantel-dev, which the daemon accepts.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/lib/daemon.sh"
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip_script "run-token needs root to start the daemon as root"

work="$(peer_work_dir brantel-run)"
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
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=""

# default_root TREE: daemon-local of a copy of the scripts at TREE (its build/ the real one)
# serves without BRANTEL_DATA_ROOT; prints the data root it announced.
default_root() {
  mkdir -p "$1/scripts"
  cp "$top/scripts/daemon-local" "$top/scripts/dev-data-root" "$1/scripts/"
  ln -s "$BRANTEL_BUILD_DIR" "$1/build"
  local port; port="$(free_port)"
  env -u BRANTEL_DATA_ROOT BRANTEL_LISTEN="127.0.0.1:$(free_port)" BRANTEL_CONTROL_ADDR="127.0.0.1:$port" \
    bash "$1/scripts/daemon-local" >"$work/default.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/default.out" >&2; fail "daemon-local in $1 exited early"; }
    sleep 0.1
  done
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  sed -nE 's/.*\(local-only\), data root (.*)$/\1/p' "$work/default.out"
}
[ "$(default_root "$work/tree")" = "$work/tree/.data" ] || fail "the default data root: $(cat "$work/default.out")"
clone="$(mktemp -d /var/tmp/brantel-clone.XXXXXX)"
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work" "$clone" "${moved:-}"; rmdir /var/lib/brantel-dev 2>/dev/null || true' EXIT
moved="$(default_root "$clone/tree")"
case "$moved" in /var/lib/brantel-dev/*) ;; *) fail "a clone under /var/tmp kept the data root ${moved:-?}: $(cat "$work/default.out")" ;; esac
[ -s "$moved/control-token" ] || fail "no control token in $moved"
echo "run token: ok"
