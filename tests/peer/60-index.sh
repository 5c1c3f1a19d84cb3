#!/usr/bin/env bash
# The backup index against the running daemon: sparse bundles holding real Time Machine backups
# (an APFS one and an HFS+ one, written by our fixture writers from the test images' files) lie in
# the share's folder; "brantel-daemon index build" indexes them, "index status" lists their
# snapshots, "index search" finds names; then POST /tools answers every verb with its document
# and refuses paths that leave the volumes tree ("..", absolute, the sibling "volumes2").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
cleanup() { stop_daemon || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$work/root"
apfs_stamp="2024-05-01-120000"
hfs_stamp="2024-04-01-090000"

# The daemon makes the share's folder under volumes/ for this machine and user.
start_daemon "$root"
stop_daemon || fail "the first run did not stop cleanly"
machine="$(ls "$root/volumes")"
share="$root/volumes/$machine/$SMB_USER"
[ -d "$share" ] || fail "no share folder at $share"

out="$(write_backup_bundles "$share" "$work/fixture.log")" || fail "$out"

# The command line, alone with the data root: no bucket, no analytics.
index_cmd() {
  env -i PATH="$PATH" HOME="$work" BRANTEL_DATA_ROOT="$root" "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" index "$@"
}
out="$(index_cmd build 2>&1)" || fail "index build: $out"
[ "$out" = "indexed 2 snapshots, 6 file entries from 2 bundles" ] || fail "index build said: $out"
out="$(index_cmd status 2>&1)" || fail "index status: $out"
[ "$out" = "$(printf '%s\t3 files\n%s\t3 files' "$hfs_stamp" "$apfs_stamp")" ] || fail "index status said: $out"
out="$(index_cmd search another 2>&1)" || fail "index search: $out"
echo "$out" | grep -qxF "$(printf '%s/Macintosh HD/a_directory/another_file\t22 bytes\t1714564800' "$apfs_stamp")" \
  || fail "index search missed the APFS file: $out"
echo "$out" | grep -q "^$hfs_stamp/Macintosh HD/a_directory/another_file	22 bytes	" \
  || fail "index search missed the HFS+ file: $out"
out="$(index_cmd search nothing-like-this 2>&1)"
[ "$out" = 'no matches for "nothing-like-this"' ] || fail "index search of nothing said: $out"

# The serving daemon opens the index and answers on POST /tools. The log holds the first run's
# lines too: the control address is the newest one.
start_daemon "$root"
addr=""
for _ in $(seq 1 50); do
  [ "$(cat "$root/logs/"brantel.log.* | grep -c 'control API on ')" -ge 2 ] \
    && addr="$(cat "$root/logs/"brantel.log.* | grep -o 'control API on [0-9.:]*' | tail -1 | awk '{print $4}')"
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || fail "no control address in $root/logs"
token="$(cat "$root/control-token")"
tools() {  # tools JSON EXPECTED_STATUS: the body of the answer
  local code
  code="$(curl -s -o "$work/body" -w '%{http_code}' -X POST -H "X-Brantel-Token: $token" \
          -H 'Content-Type: application/json' --data-binary "$1" "http://$addr/tools")"
  [ "$code" = "$2" ] || fail "POST /tools $1 answered $code, not $2: $(cat "$work/body")"
  cat "$work/body"
}
expect() {  # expect JSON EXPECTED_STATUS EXPECTED_BODY
  local body
  body="$(tools "$1" "$2")"
  [ "$body" = "$3" ] || fail "POST /tools $1 answered $body, not $3"
}

expect '{"verb":"list_snapshots"}' 200 \
  "{\"answer\":\"snapshots\",\"rows\":[{\"snapshot\":\"$hfs_stamp\",\"moment\":1711962000,\"files\":3},{\"snapshot\":\"$apfs_stamp\",\"moment\":1714564800,\"files\":3}]}"

body="$(tools '{"verb":"search_files","terms":"passw"}' 200)"
echo "$body" | grep -qF "{\"answer\":\"hits\",\"rows\":[{\"snapshot\":\"$apfs_stamp\",\"path\":\"Macintosh HD/passwords.txt\",\"name\":\"passwords.txt\",\"size\":" \
  || fail "search_files: $body"
echo "$body" | grep -qF "\"snapshot\":\"$hfs_stamp\",\"path\":\"Macintosh HD/passwords.txt\"" || fail "search_files: $body"

body="$(tools '{"verb":"file_versions","name":"a_file"}' 200)"
echo "$body" | grep -qF '{"answer":"versions","truncated":false,"rows":[' || fail "file_versions: $body"
[ "$(echo "$body" | grep -o '"path":"Macintosh HD/a_directory/a_file"' | wc -l)" = 2 ] || fail "file_versions rows: $body"
expect '{"verb":"file_versions","name":"a_fil"}' 200 '{"answer":"not_found"}'

a_file='"This is a text file.\n\nWe should be able to parse it.\n"'
expect "{\"verb\":\"preview_text\",\"path\":\"$apfs_stamp/Macintosh HD/a_directory/a_file\"}" 200 \
  "{\"answer\":\"preview\",\"bytes\":53,\"truncated\":false,\"text\":$a_file}"
expect "{\"verb\":\"preview_text\",\"path\":\"$apfs_stamp/Macintosh HD/a_directory/a_file\",\"max_bytes\":7}" 200 \
  '{"answer":"preview","bytes":7,"truncated":true,"text":"This is"}'
expect "{\"verb\":\"preview_text\",\"path\":\"$hfs_stamp/Macintosh HD/a_directory/another_file\"}" 200 \
  '{"answer":"preview","bytes":22,"truncated":false,"text":"This is another file.\n"}'
printf 'live file\n' > "$share/readme.txt"
expect "{\"verb\":\"preview_text\",\"path\":\"$machine/$SMB_USER/readme.txt\"}" 200 \
  '{"answer":"preview","bytes":10,"truncated":false,"text":"live file\n"}'

expect "{\"verb\":\"open_in_time_machine\",\"snapshot\":\"$apfs_stamp\",\"path\":\"Macintosh HD/a_directory/a_file\"}" 200 \
  "{\"answer\":\"open_time_machine\",\"snapshot\":\"$apfs_stamp\",\"path\":\"Macintosh HD/a_directory/a_file\",\"moment\":1714564800}"
expect "{\"verb\":\"open_in_time_machine\",\"snapshot\":\"$apfs_stamp\",\"path\":\"Macintosh HD/nope\"}" 200 '{"answer":"not_found"}'

# Paths leaving the volumes tree, among them the sibling whose name starts with "volumes".
mkdir -p "$root/volumes2"
printf 'secret\n' > "$root/volumes2/secret.txt"
ln -s "$root/volumes2" "$share/sibling"
for path in "../volumes2/secret.txt" "$machine/$SMB_USER/../../../volumes2/secret.txt" \
            "/etc/hosts" "$root/volumes2/secret.txt"; do
  body="$(tools "{\"verb\":\"preview_text\",\"path\":\"$path\"}" 422)"
  echo "$body" | grep -q '^{"error":"refused","detail":"path_escape: ' || fail "preview of $path: $body"
done
body="$(tools '{"verb":"open_in_time_machine","snapshot":"'"$apfs_stamp"'","path":"a/../../b"}' 422)"
echo "$body" | grep -q '^{"error":"refused","detail":"path_escape: ' || fail "open of a/../../b: $body"
# Through a link in the share the path names no "..", yet it resolves into the sibling.
expect "{\"verb\":\"preview_text\",\"path\":\"$machine/$SMB_USER/sibling/secret.txt\"}" 200 \
  "{\"answer\":\"refused\",\"detail\":\"path_escape: \\\"$machine/$SMB_USER/sibling/secret.txt\\\" resolves outside the volumes tree\"}"

stop_daemon || fail "the daemon did not drain cleanly"
echo "index: ok"
