#!/usr/bin/env bash
# A FIFO and a socket file placed in the share folder on disk: smbclient does not see them, an
# open of either is refused at once (twelve at the same time, more than the worker threads), and
# another client's put and get go on undelayed meanwhile.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
sock_pid=""
cleanup() { stop_daemon || true; [ -n "$sock_pid" ] && kill "$sock_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_daemon "$work/root"
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"

mkfifo "$share/pipe"
# A listening Unix socket, kept open while the test runs.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); time.sleep(600)' "$share/sock" &
sock_pid=$!
for _ in $(seq 1 50); do [ -S "$share/sock" ] && break; sleep 0.1; done
[ -S "$share/sock" ] || fail "the socket file was not made"
echo "plain" > "$share/plain.txt"

out="$(smb -c 'ls' 2>&1)" || fail "ls: $out"
echo "$out" | grep -q "plain.txt" || fail "the regular file is not listed: $out"
if echo "$out" | grep -Eq " (pipe|sock) "; then fail "a special file is listed: $out"; fi

# Twelve opens of the FIFO and the socket at once; each must be answered, refused.
cd "$work"
pids=()
for i in $(seq 1 12); do
  name=pipe; [ $((i % 2)) -eq 0 ] && name=sock
  ( timeout 30 /usr/bin/smbclient "//127.0.0.1/BrantelTM" -p "$SMB_PORT" -m SMB3_11 \
      --option='client min protocol=SMB3_11' --option='client signing=required' \
      -U "$SMB_USER%$SMB_PASSWORD" -c "get $name out$i" > "$work/special$i.log" 2>&1 || true ) &
  pids+=($!)
done

# Meanwhile another client works normally.
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/data.bin"
timeout 30 bash -c "$(declare -f smb); SMB_PORT=$SMB_PORT SMB_USER=$SMB_USER SMB_PASSWORD='$SMB_PASSWORD'; smb -c 'put data.bin; get data.bin back.bin'" > "$work/other.log" 2>&1 \
  || fail "the other client was held up: $(cat "$work/other.log")"
cmp -s data.bin back.bin || fail "the other client's get differs"

for p in "${pids[@]}"; do wait "$p"; done
for i in $(seq 1 12); do
  grep -q "NT_STATUS_ACCESS_DENIED" "$work/special$i.log" || fail "open $i was not refused: $(cat "$work/special$i.log")"
done
[ -p "$share/pipe" ] || fail "the FIFO is gone"

stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "special files: ok"
