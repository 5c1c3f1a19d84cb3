#!/usr/bin/env bash
# Folder listings beside Samba: times smbclient's "ls" of one folder of many names against
# brantel-daemon (local-only) and against Samba's smbd, both on free 127.0.0.1 ports, in the same
# run, and prints the seconds for each server with the ratio ours/Samba. Then what one small page
# of that folder costs (pages of one entry through impacket, each server in turn): a listing going
# on page by page, one asked to start again (RESTART_SCANS) at every page, and listings of many
# handles (more than a session's share of the daemon's budget would keep if each kept its own
# names) each taking one page in turn; the seconds per 1,000 pages and the ratios of the latter two
# to the first, for each server.
#
#   bench/smb-listing-vs-samba.sh [NAMES [ROUNDS [PAGES]]]   (default 20000 names, 5 rounds, 3000 pages)
#
# BENCH_VERBOSE=1 also prints the seconds of every round. BENCH_QUICK=1 is the smallest run (200
# names, one round, 100 pages): scripts/test makes it to see the bench start and print its figures.
#
# A figure to steer by, not a test: scripts/test never judges its figures. Needs root: smbd runs as
# root and serves a real Unix user (added with useradd and smbpasswd, removed again at the end).
# Both servers require signing and SMB 3.1.1; every state folder of smbd is private to this run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"

if [ -n "${BENCH_QUICK:-}" ]; then count="${1:-200}" rounds="${2:-1}" pages="${3:-100}"; else count="${1:-20000}" rounds="${2:-5}" pages="${3:-3000}"; fi
[[ "$count" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ && "$pages" =~ ^[1-9][0-9]*$ ]] \
  || { echo "usage: $0 [NAMES [ROUNDS [PAGES]]]  (whole numbers; default 20000 names, 5 rounds, 3000 pages)" >&2; exit 2; }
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

# One-entry pages through impacket, both servers, the same requests.
samba_user_name="$(sed -n 's/^username = //p' "$SAMBA_AUTH")"
samba_password="$(sed -n 's/^password = //p' "$SAMBA_AUTH")"
echo
PYTHONPATH="$top/tests/peer/lib" /usr/bin/python3 - "$pages" "$count" \
  "$ours_port" BrantelTM "$SMB_USER" "$SMB_PASSWORD" "$samba_port" bench "$samba_user_name" "$samba_password" <<'PY' \
  || fail "the pages of one entry failed"
import sys, time
from impacket.smb3structs import FILE_READ_DATA, FILE_DIRECTORY_FILE
from smb_session import FILE_OPEN, SHARING, listing_page, logged_on

pages, count = int(sys.argv[1]), int(sys.argv[2])
servers = {"ours": sys.argv[3:7], "samba": sys.argv[7:11]}
one_entry = 104 + 2 * len("file-000000.dat") + 4
HANDLES = 120  # one session's handles paging in turn; each would keep ~17 bytes of each name


class Server:
    def __init__(self, port, share, user, password):
        self.conn = logged_on(int(port), user, password)
        self.tid = self.conn.connectTree(share)

    def folder(self):
        return self.conn.createFile(self.tid, "many", desiredAccess=FILE_READ_DATA, shareMode=SHARING,
                                    creationDisposition=FILE_OPEN, creationOption=FILE_DIRECTORY_FILE)

    def page(self, fid, flags=0):
        listing_page(self.conn, self.tid, fid, one_entry, restart=bool(flags & 0x01))


def seconds(server, kind):
    """Seconds for `pages` one-entry pages of the given kind."""
    fids = [server.folder() for _ in range(HANDLES if kind == "many" else 1)]
    for fid in fids:
        server.page(fid)  # each listing begun
    start = time.perf_counter()
    for n in range(pages):
        if kind == "restart":
            server.page(fids[0], 0x01)
        else:
            server.page(fids[n % len(fids)])
    took = time.perf_counter() - start
    for fid in fids:
        try:
            server.conn.closeFile(server.tid, fid)
        except KeyError:  # impacket's table of open names holds one handle a name; the CLOSE was done
            pass
    return took


figures = {}
for name, args in servers.items():
    server = Server(*args)
    for kind in ("going on", "restart", "many"):
        figures[name, kind] = seconds(server, kind) * 1000 / pages
print("pages of one entry of a folder of %d names, one connection, %d pages each (seconds per 1,000 pages):"
      % (count, pages))
print("%-34s %16s %16s %12s" % ("", "brantel-daemon", "Samba smbd", "ours/Samba"))
for kind, label in (("going on", "a listing going on"), ("restart", "RESTART_SCANS at every page"),
                    ("many", "%d listings in turn" % HANDLES)):
    ours, samba = figures["ours", kind], figures["samba", kind]
    print("%-34s %14.3f s %14.3f s %12.2f" % (label, ours, samba, ours / samba))
for kind, label in (("restart", "RESTART_SCANS"), ("many", "%d listings in turn" % HANDLES)):
    print("%-34s %16.2f %16.2f" % (label + " / going on", figures["ours", kind] / figures["ours", "going on"],
                                   figures["samba", kind] / figures["samba", "going on"]))
PY
