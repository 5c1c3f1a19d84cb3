#!/usr/bin/env bash
# Folder listings beside Samba: times smbclient's "ls" of one folder of many names against
# brantel-daemon (local-only) and against Samba's smbd, both on free 127.0.0.1 ports, in the same
# run, and prints the seconds for each server with the ratio ours/Samba.
#
#   bench/smb-listing-vs-samba.sh [NAMES [ROUNDS]]     (default 20000 names and 5 rounds)
#
# BENCH_VERBOSE=1 also prints the seconds of every round. BENCH_QUICK=1 is the smallest run (200
# names, one round): scripts/test makes it to see the bench start and print its figures.
#
# A figure to steer by, not a test: scripts/test never judges its figures. Needs root: smbd runs as
# root and serves a real Unix user (added with useradd and smbpasswd, removed again at the end).
# Both servers require signing and SMB 3.1.1; every state folder of smbd is private to this run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"

if [ -n "${BENCH_QUICK:-}" ]; then count="${1:-200}" rounds="${2:-1}"; else count="${1:-20000}" rounds="${2:-5}"; fi
[[ "$count" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] \
  || { echo "usage: $0 [NAMES [ROUNDS]]  (whole numbers; default 20000 names, 5 rounds)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip_script "smb-listing-vs-samba: needs root (smbd and useradd)"
source "$top/bench/lib/samba.sh"
source "$top/bench/lib/versus-samba.sh"
source "$top/bench/lib/daemon-built.sh"

fail() {
  echo "smb-listing-vs-samba: $*" >&2
  exit 1
}
versus_samba_start brantel-listing-bench BRANTEL_LOG=warn

# The same names in both shares' folders, made on the host; each server's user owns them.
ours_folder="$work/ours/volumes/$(ls "$work/ours/volumes")/$SMB_USER/many"
echo "smb-listing-vs-samba: making $count names in each share"
for folder in "$ours_folder" "$SAMBA_SHARE/many"; do
  mkdir "$folder"
  /usr/bin/python3 - "$folder" "$count" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    os.close(os.open(os.path.join(sys.argv[1], "file-%06d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
done
chown -R "$samba_user:" "$SAMBA_SHARE/many"

# Every name listed by each server, once.
for server in ours samba; do
  listed="$(client "$server" 'ls many\*' 2>&1 | grep -c ' file-[0-9]*\.dat ')" || true
  [ "$listed" = "$count" ] || fail "$server lists $listed of the $count names"
done

# Rounds alternate between the servers (and which goes first); each figure is the median round.
declare -A secs
for round in $(seq 1 "$rounds"); do
  order="ours samba"
  [ $((round % 2)) -eq 0 ] && order="samba ours"
  for server in $order; do secs[$server]+=" $(timed "$server" 'ls many\*')"; done
done
if [ -n "${BENCH_VERBOSE:-}" ]; then
  for key in "${!secs[@]}"; do echo "seconds of each round, $key:${secs[$key]}"; done
fi
for key in "${!secs[@]}"; do secs[$key]="$(median <<<"${secs[$key]}")"; done

echo
echo "smbclient SMB 3.1.1 ls of a folder of $count names over 127.0.0.1, signing required, median of $rounds rounds (connection included):"
printf '%-4s %16s %16s %12s\n' "" "brantel-daemon" "Samba smbd" "ours/Samba"
printf '%-4s %14s s %14s s %12s\n' ls "${secs[ours]}" "${secs[samba]}" "$(ratio "${secs[ours]}" "${secs[samba]}")"
