#!/usr/bin/env bash
# Figures to steer by (not a test): full refreshes of the application's model against the real
# daemon (status, destinations and the adoption read; median, p95 and max of 50, as the self-test's
# probe computes them) beside the same three reads made with curl in the same run; and the CPU
# seconds per minute of the tray's drawing while backing up (the 30-a-second glyph timeline)
# against up to date, under Xvfb with a tray host.
#
# BENCH_QUICK=1 is the smallest run (5 refreshes, 2 s of drawing): scripts/test makes it to see the
# bench start and print its figures, never to judge them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/peer/lib/daemon.sh"
source "$here/../tests/peer/lib/app.sh"
under_xvfb "${BASH_SOURCE[0]}" "$@"
bench="$BRANTEL_BUILD_DIR/app/app_bench"
refreshes=50 cpu_seconds="${BRANTEL_BENCH_CPU_SECONDS:-20}"
if [ -n "${BENCH_QUICK:-}" ]; then refreshes=5 cpu_seconds="${BRANTEL_BENCH_CPU_SECONDS:-2}"; fi
# Where a daemon running as root accepts its data root (not below /var/tmp).
work="$(peer_work_dir brantel-app-bench)"
tray_pid=""
cleanup() {
  set +e
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
install -d -m 0700 "$XDG_RUNTIME_DIR"
root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_DESKTOP_USER="$(id -un)"

"$bench" refresh "$refreshes"

token="$(cat "$root/control-token")"
times=()
for _ in $(seq 1 "$refreshes"); do
  start=$(date +%s%N)
  for route in status destinations adoption; do
    curl -s -o /dev/null -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/$route"
  done
  times+=($(( ($(date +%s%N) - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '
  { t[NR] = $1 }
  END {
    n = NR; r = int(n * 0.95 + 0.5); if (r > n - 1) r = n - 1
    printf "curl (status, destinations, adoption)  n=%d  median %.2f ms  p95 %.2f ms  max %.2f ms\n", n, t[int(n / 2) + 1] / 1000, t[r + 1] / 1000, t[n] / 1000
  }'

trayer --edge top --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 &
tray_pid=$!
sleep 1
"$bench" cpu "$cpu_seconds"
