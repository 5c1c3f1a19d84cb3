#!/usr/bin/env bash
# SMB throughput beside Samba: times smbclient put and get of one file against brantel-daemon
# (local-only) and against Samba's smbd, both on free 127.0.0.1 ports, in the same run, and prints
# MB/s (10^6 bytes per second) for each direction and server with the ratio ours/Samba. The get is
# timed twice: into a file, and into /dev/null, where the client's own file writes do not weigh
# on the figure.
#
#   bench/smb-vs-samba.sh [SIZE_MIB [ROUNDS]]     (default 1024, i.e. 1 GiB, and 3 rounds)
#
# BENCH_VERBOSE=1 also prints the seconds of every round. BENCH_QUICK=1 is the smallest run (1 MiB,
# one round): scripts/test makes it to see the bench start and print its figures.
#
# A figure to steer by, not a test: scripts/test never judges its figures. Needs root: smbd runs as
# root and serves a real Unix user (added with useradd and smbpasswd, removed again at the end).
# Both servers require signing and SMB 3.1.1; every state folder of smbd is private to this run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"

if [ -n "${BENCH_QUICK:-}" ]; then size_mib="${1:-1}" rounds="${2:-1}"; else size_mib="${1:-1024}" rounds="${2:-3}"; fi
[[ "$size_mib" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] \
  || { echo "usage: $0 [SIZE_MIB [ROUNDS]]  (whole numbers; default 1024 MiB, 3 rounds)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip_script "smb-vs-samba: needs root (smbd and useradd)"
for tool in /usr/sbin/smbd /usr/bin/smbpasswd /usr/bin/smbclient /usr/sbin/useradd /usr/sbin/userdel; do
  [ -x "$tool" ] || { echo "smb-vs-samba: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done
if [ ! -x "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" ] || [ ! -x "$BRANTEL_BUILD_DIR/platform/brantel-security" ]; then
  cmake -S "$top" -B "$BRANTEL_BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BRANTEL_BUILD_DIR" -j4 brantel-daemon brantel-security
fi

# A user of this run's own, removed again by the EXIT trap.
bench_user="brantelbench$$"

# Where a daemon running as root accepts its data root (not below /var/tmp).
work="$(peer_work_dir brantel-smb-bench)"
chmod 0711 "$work"
samba_pid=""
user_added=""
cleanup() {
  set +e
  trap '' INT TERM
  if [ -n "$samba_pid" ]; then
    kill -TERM "$samba_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$samba_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$samba_pid" 2>/dev/null
    wait "$samba_pid" 2>/dev/null
  fi
  stop_daemon >/dev/null 2>&1
  [ -n "$user_added" ] && userdel "$bench_user" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "smb-vs-samba: $*" >&2
  exit 1
}

# --- Samba: a private configuration, one share, signing mandatory, SMB 3.1.1 only. ---
state="$work/samba-state"
mkdir -p "$state"/{private,lock,state,cache,pid,ncalrpc,usershares}
chmod 0700 "$state"
samba_share="$work/samba-share"
mkdir -p "$samba_share"
samba_port="$(free_port)"
conf="$state/smb.conf"
cat > "$conf" <<CONF
[global]
  server role = standalone server
  workgroup = BRANTELBENCH
  netbios name = BRANTELBENCH
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $samba_port
  disable netbios = yes
  server min protocol = SMB3_11
  server signing = mandatory
  passdb backend = tdbsam:$state/private/passdb.tdb
  private dir = $state/private
  lock directory = $state/lock
  state directory = $state/state
  cache directory = $state/cache
  pid directory = $state/pid
  ncalrpc dir = $state/ncalrpc
  usershare path = $state/usershares
  usershare max shares = 0
  log file = $state/log.smbd
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes

[bench]
  path = $samba_share
  read only = no
  valid users = $bench_user
CONF

useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$bench_user"
user_added=1
chown "$bench_user:" "$samba_share"
samba_password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
printf '%s\n%s\n' "$samba_password" "$samba_password" \
  | smbpasswd -c "$conf" -a -s "$bench_user" >"$state/smbpasswd.out" 2>&1 \
  || { cat "$state/smbpasswd.out" >&2; fail "smbpasswd could not add $bench_user"; }

# smbd signals its whole process group when it stops; setsid gives it a group of its own (same
# pid, as a background child is no group leader) so that signal never reaches this script.
setsid /usr/sbin/smbd -F --no-process-group -s "$conf" >"$state/smbd.out" 2>&1 &
samba_pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$samba_port") 2>/dev/null; then break; fi
  kill -0 "$samba_pid" 2>/dev/null || { cat "$state/smbd.out" >&2; fail "smbd exited early"; }
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$samba_port") 2>/dev/null || fail "smbd did not start listening"

# --- brantel-daemon, local-only, with the helpers the peer tests use. ---
start_daemon "$work/ours" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
ours_port="$SMB_PORT"

# Passwords reach smbclient through authentication files (mode 0600), never on a command line.
(umask 077
 printf 'username = %s\npassword = %s\n' "$SMB_USER" "$SMB_PASSWORD" > "$work/ours.auth"
 printf 'username = %s\npassword = %s\ndomain = BRANTELBENCH\n' "$bench_user" "$samba_password" > "$work/samba.auth")

data="$work/data.bin"
echo "smb-vs-samba: writing a $size_mib MiB file of random bytes in $work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$data"
bytes=$((size_mib * 1024 * 1024))

# client SERVER COMMAND: one smbclient session against "ours" or "samba".
client() {
  local port share auth
  case "$1" in
    ours) port="$ours_port"; share=BrantelTM; auth="$work/ours.auth" ;;
    samba) port="$samba_port"; share=bench; auth="$work/samba.auth" ;;
  esac
  /usr/bin/smbclient "//127.0.0.1/$share" -p "$port" -m SMB3_11 \
    --option='client min protocol=SMB3_11' --option='client signing=required' \
    -A "$auth" -c "$2"
}

# timed SERVER COMMAND: runs one session and prints its wall-clock seconds (connection included).
timed() {
  local start end out
  start="$(date +%s.%N)"
  out="$(client "$1" "$2" 2>&1)" || fail "smbclient against $1 failed ($2): $out"
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

mbps() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Rounds alternate between the servers (and which goes first), so neither always meets the page
# cache or the disk's write-back in the state the other left; each figure is the median round.
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cd "$work"
declare -A secs
for round in $(seq 1 "$rounds"); do
  order="ours samba"
  [ $((round % 2)) -eq 0 ] && order="samba ours"
  for server in $order; do
    client "$server" 'del bench.bin' >/dev/null 2>&1 || true
    secs[$server.put]+=" $(timed "$server" 'put data.bin bench.bin')"
  done
  for server in $order; do
    secs[$server.get]+=" $(timed "$server" "get bench.bin back-$server.bin")"
    cmp -s "$data" "back-$server.bin" || fail "the file read back from $server is not byte-identical"
    rm -f "back-$server.bin"
    secs[$server.null]+=" $(timed "$server" "get bench.bin /dev/null")"
  done
done
if [ -n "${BENCH_VERBOSE:-}" ]; then
  for key in "${!secs[@]}"; do echo "seconds of each round, $key:${secs[$key]}"; done
fi
for key in "${!secs[@]}"; do secs[$key]="$(median <<<"${secs[$key]}")"; done

echo
echo "smbclient SMB 3.1.1, signing required, $size_mib MiB over 127.0.0.1, median of $rounds rounds (MB = 10^6 bytes):"
printf '%-18s %16s %16s %12s\n' "" "brantel-daemon" "Samba smbd" "ours/Samba"
for dir in put get null; do
  o="$(mbps "${secs[ours.$dir]}")"
  s="$(mbps "${secs[samba.$dir]}")"
  label="$dir"
  [ "$dir" = null ] && label="get to /dev/null"
  printf '%-18s %11s MB/s %11s MB/s %12s\n' "$label" "$o" "$s" "$(ratio "$o" "$s")"
done
