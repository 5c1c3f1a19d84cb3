#!/usr/bin/env bash
# The backup assistant against the running daemon on loopback: first with no index built (the
# find field gives the index's own advice), then with real Time Machine backups indexed (the APFS
# and HFS+ bundles of the index peer test) for the plain find in both lanes and the scripted
# language model's turns with their citations, then with the daemon stopped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-askvesk-peer)"
cleanup() { stop_daemon || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$work/root"
control_port="$(free_port)"
export TZ=UTC LANG=en_US.UTF-8 QT_QPA_PLATFORM=offscreen
export BRANTEL_ASKVESK_PEER_PORT="$control_port" BRANTEL_ASKVESK_PEER_TOKEN="$root/control-token"

stage() {  # stage NAME: the assistant's peer cases for that stage
  BRANTEL_ASKVESK_PEER_STAGE="$1" "$BRANTEL_BUILD_DIR/app/askvesk_tests" \
    --gtest_filter='AskVeskPeer.*' > "$work/$1.log" 2>&1 || { cat "$work/$1.log"; fail "stage $1"; }
  stage_passed "$work/$1.log" 2 || fail "stage $1 did not run its cases"
  return 0
}

# A daemon with nothing indexed yet.
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
control_up "$control_port" || fail "the control interface did not come up"
stage unindexed
stop_daemon || fail "the first run did not stop cleanly"

# Real backups in the share's folder, indexed by the daemon's command line.
machine="$(ls "$root/volumes")"
share="$root/volumes/$machine/$SMB_USER"
out="$(write_backup_bundles "$share" "$work/fixture.log")" || fail "$out"
out="$(env -i PATH="$PATH" HOME="$work" BRANTEL_DATA_ROOT="$root" \
  "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" index build 2>&1)" || fail "index build: $out"
[ "$out" = "indexed 2 snapshots, 6 file entries from 2 bundles" ] || fail "index build said: $out"

start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
control_up "$control_port" || fail "the control interface did not come up"
stage indexed
stop_daemon || fail "the daemon did not drain cleanly"

# Nobody listening any more.
stage stopped
echo "assistant against the daemon: ok"
