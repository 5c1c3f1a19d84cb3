#!/usr/bin/env bash
# Many smbclient puts at once: CLIENTS clients each put a file of SIZE_MIB MiB at the same moment,
# each with smbclient's own I/O time-out (20 s), against brantel-daemon (local-only, or mirroring
# into the S3 test server) and against Samba's smbd in the same run. While they run, the size of
# every file on the server's side is read every 0.1 s. Prints for each server how many puts
# finished, their aggregate MB/s (10^6 bytes per second, from the start to the last one done),
# and the longest time any client went without its file growing once the file was there (its
# client logged on and sending), with the median client's longest beside it: a client that waits
# on the others that long has no room to make progress.
#
#   bench/smb-concurrent-puts.sh [CLIENTS [SIZE_MIB [ROUNDS]]]   (default 64 clients, 64 MiB, 2 rounds)
#
# BENCH_LOAD=1: beside stress-ng --cpu $(nproc). BENCH_BUCKET=1: brantel-daemon mirrors into the S3
# test server (a fresh bucket each round; Samba's row stays local, as a reference). BENCH_MEMORY=1
# (root): the servers keep their files in a memory file system mounted for the run, so that the
# disk's write-back, rather than how the servers share their time, does not set the figures.
# BENCH_COMPARE_BUILD=DIR: also the daemon of another build folder (DIR/daemon/brantel-daemon), its
# rounds taken in turn with this build's, so a change is measured before and after in one run.
# BENCH_QUICK=1 is the smallest run (4 clients of 4 MiB, one round): scripts/test makes it to see
# the bench start and print its figures, never to judge them.
#
# BENCH_GETS=1: gets in place of puts: the files are put first (one at a time, not measured;
# with BENCH_BUCKET, committed and emptied, so that every byte comes back from the bucket) and then
# every client gets its file at once; the sizes are read on the clients' side, so the longest time
# without growth includes the wait for the first READ's answer.
#
# A figure to steer by, not a test. Samba's row needs root (smbd and useradd); without root it is
# left out.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/tests/peer/lib/s3rver.sh"
source "$top/bench/lib/samba.sh"

if [ -n "${BENCH_QUICK:-}" ]; then
  clients="${1:-4}" size_mib="${2:-4}" rounds="${3:-1}"
else
  clients="${1:-64}" size_mib="${2:-64}" rounds="${3:-2}"
fi
[[ "$clients" =~ ^[1-9][0-9]*$ && "$size_mib" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] \
  || { echo "usage: $0 [CLIENTS [SIZE_MIB [ROUNDS]]]  (whole numbers; default 64 clients, 64 MiB, 2 rounds)" >&2; exit 2; }
ours_build="$BRANTEL_BUILD_DIR"
if [ ! -x "$ours_build/daemon/brantel-daemon" ] || [ ! -x "$ours_build/platform/brantel-security" ]; then
  cmake -S "$top" -B "$ours_build" -G Ninja >/dev/null
  ninja -C "$ours_build" -j4 brantel-daemon brantel-security
fi
other_build="${BENCH_COMPARE_BUILD:-}"
if [ -n "$other_build" ]; then
  other_build="$(cd "$other_build" && pwd)"
  [ -x "$other_build/daemon/brantel-daemon" ] || { echo "no daemon in $other_build/daemon" >&2; exit 2; }
fi

work="$(peer_work_dir brantel-puts-bench)"
chmod 0711 "$work"
load_pid=""
mounted=""
cleanup() {
  set +e
  trap '' INT TERM
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null && wait "$load_pid" 2>/dev/null
  samba_stop
  stop_daemon >/dev/null 2>&1
  [ -n "${S3PID:-}" ] && kill "$S3PID" 2>/dev/null && wait "$S3PID" 2>/dev/null
  [ -n "$mounted" ] && umount "$work"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "smb-concurrent-puts: $*" >&2; exit 1; }

if [ -n "${BENCH_MEMORY:-}" ]; then
  [ "$(id -u)" -eq 0 ] || fail "BENCH_MEMORY needs root (it mounts a memory file system)"
  mount -t tmpfs -o mode=0711 tmpfs "$work"
  mounted=1
fi
servers="ours"
[ -n "$other_build" ] && servers="$servers other"
if [ "$(id -u)" -eq 0 ]; then
  samba_start "$work" || fail "Samba did not start"
  servers="$servers samba"
else
  echo "smb-concurrent-puts: not root, so no Samba row"
fi
if [ -n "${BENCH_LOAD:-}" ]; then
  command -v stress-ng > /dev/null || fail "stress-ng is missing (scripts/setup installs it)"
fi

data="$work/data.bin"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$data"
bytes=$((size_mib * 1024 * 1024))
names=()
for i in $(seq 1 "$clients"); do names+=("c$i"); done

# serve SERVER ROUND: starts SERVER (ours and other: a daemon of that build, with a bucket of its
# own under BENCH_BUCKET) and sets PORT, SHARE, FOLDER (where the files land) and AUTH.
serve() {
  case "$1" in
    samba)
      PORT="$SAMBA_PORT" SHARE=bench FOLDER="$SAMBA_SHARE" AUTH="$SAMBA_AUTH"
      return 0 ;;
    ours) BRANTEL_BUILD_DIR="$ours_build" ;;
    other) BRANTEL_BUILD_DIR="$other_build" ;;
  esac
  local root="$work/$1-$2" bucket=()
  if [ -n "${BENCH_BUCKET:-}" ]; then
    # The S3 test server this tree's scripts/setup installed, whichever daemon runs.
    BRANTEL_BUILD_DIR="$ours_build" start_s3rver "$work/s3-$1-$2" || fail "the S3 server did not start"
    bucket=(BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test
      BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY")
  fi
  BRANTEL_LOG=warn start_daemon "$root" "${bucket[@]}" >"$work/daemon.out" 2>&1 \
    || { cat "$work/daemon.out" >&2; fail "brantel-daemon of $BRANTEL_BUILD_DIR did not start"; }
  PORT="$SMB_PORT" SHARE=BrantelTM FOLDER="$root/volumes/$(ls "$root/volumes")/$SMB_USER"
  AUTH="$work/ours.auth"
  (umask 077; printf 'username = %s\npassword = %s\n' "$SMB_USER" "$SMB_PASSWORD" > "$AUTH")
}
unserve() {
  [ "$1" = samba ] && { rm -f "$SAMBA_SHARE"/c*; return 0; }
  stop_daemon >/dev/null 2>&1 || true
  if [ -n "${S3PID:-}" ]; then kill "$S3PID" 2>/dev/null; wait "$S3PID" 2>/dev/null || true; S3PID=""; fi
  rm -rf "$work/$1-$2" "$work/s3-$1-$2"*
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

smb() {  # smb COMMANDS: one smbclient run against the server that serve started
  /usr/bin/smbclient "//127.0.0.1/$SHARE" -p "$PORT" -m SMB3_11 --option='client min protocol=SMB3_11' \
    --option='client signing=required' -A "$AUTH" -c "$1"
}
# client NAME: one client's put (or get) of its file, whole and right.
client() {
  if [ -z "${BENCH_GETS:-}" ]; then
    smb "put $data $1" > "$work/$1.out" 2>&1
  else
    smb "get $1 $work/got/$1" > "$work/$1.out" 2>&1 && cmp -s "$data" "$work/got/$1"
  fi
}

# round SERVER ROUND: one round of puts (or gets); appends "FINISHED MBPS LONGEST MEDIAN" to
# $work/SERVER.rows.
round() {
  local server="$1" n="$2" pids=() i ok=0 start end watched
  serve "$server" "$n"
  rm -f "$work/stop"
  watched="$FOLDER"
  if [ -n "${BENCH_GETS:-}" ]; then
    for name in "${names[@]}"; do smb "put $data $name" > /dev/null 2>&1 || fail "could not put $name"; done
    rm -rf "$work/got" && mkdir "$work/got"
    watched="$work/got"
  fi
  /usr/bin/python3 "$top/bench/lib/progress.py" "$watched" "$bytes" "$work/stop" "${names[@]}" > "$work/progress" &
  local watcher=$!
  start="$(date +%s.%N)"
  for name in "${names[@]}"; do
    client "$name" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then ok=$((ok + 1)); fi
  done
  end="$(date +%s.%N)"
  touch "$work/stop"
  wait "$watcher"
  unserve "$server" "$n"
  printf '%d %s %s %s\n' "$ok" "$(awk -v ok="$ok" -v n="$bytes" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", ok * n / (b - a) / 1e6 }')" \
    "$(cut -d' ' -f3 "$work/progress" | sort -n | tail -1)" "$(cut -d' ' -f3 "$work/progress" | median)" >> "$work/$server.rows"
}

if [ -n "${BENCH_LOAD:-}" ]; then
  stress-ng --cpu "$(nproc)" --timeout 3600 > /dev/null 2>&1 &
  load_pid=$!
fi
what=puts
[ -n "${BENCH_GETS:-}" ] && what=gets
echo "smb-concurrent-puts: $clients clients x $size_mib MiB $what at once, $rounds round(s)${BENCH_LOAD:+, beside stress-ng}${BENCH_BUCKET:+, brantel-daemon with a bucket}"
set -- $servers
for n in $(seq 1 "$rounds"); do
  # Each round starts with another server, so none always meets the page cache or the disk's
  # write-back in the state another left.
  order=("$@")
  for ((k = 0; k < (n - 1) % $#; k++)); do order=("${order[@]:1}" "${order[0]}"); done
  for server in "${order[@]}"; do round "$server" "$n"; done
done

echo
printf '%-24s %14s %14s %18s %18s\n' "" "$what finished" "aggregate" "longest stall" "median client's"
for server in $servers; do
  case "$server" in
    ours) label="brantel-daemon" ;;
    other) label="compared build" ;;
    samba) label="Samba smbd" ;;
  esac
  rows="$work/$server.rows"
  printf '%-24s %9d of %d %9s MB/s %16s s %16s s\n' "$label" "$(awk '{ ok += $1 } END { print ok }' "$rows")" \
    $((clients * rounds)) "$(cut -d' ' -f2 "$rows" | median)" "$(cut -d' ' -f3 "$rows" | sort -n | tail -1)" \
    "$(cut -d' ' -f4 "$rows" | median)"
done
[ -z "${BENCH_VERBOSE:-}" ] || for server in $servers; do echo "$server rounds:"; cat "$work/$server.rows"; done
