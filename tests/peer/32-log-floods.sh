#!/usr/bin/env bash
# The daemon's log under what a local user without a password can send: 50,000 connections with
# a framing error in 20 s, 35,000 control requests with a wrong token in 10 s, and failed SMB
# logons. Repeated lines of one kind pass a few a second and one line counts the rest, so each
# flood grows the log by less than 1 MB, and what was written plus what the suppression lines
# count is what was sent. A failed logon leaves one line (peer, account name, reason), never its
# password, and an account name cannot pass for other fields.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-log-floods)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
control_up "$control_port"
log_file() { ls "$work/root/logs/"brantel.log.* | tail -1; }
size() { stat -c %s "$(log_file)"; }
counted() { logged_lines "$1" "$(log_file)"; }
# settle TEXT COUNT: waits until the lines holding TEXT, written or counted by a suppression
# line, add up to COUNT (the suppression lines of the last second come out a moment later).
settled() { local w s; read -r w s <<<"$(counted "$1")"; [ $((w + s)) -ge "$2" ]; }
settle() { wait_for 60 settled "$1" "$2" || true; }
# in_range N LOW HIGH
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }

# 1. Framing errors on the SMB port.
before="$(size)"
out="$(/usr/bin/python3 "$here/lib/log_flood.py" smb "$SMB_PORT" 20 50000)" || fail "SMB flood: $out"
answered="$(sed -E 's/.* ([0-9]+) answered.*/\1/' <<<"$out")"
settle "closing connection after a framing error" "$answered"
smb_growth=$(( $(size) - before ))
read -r written suppressed <<<"$(counted "closing connection after a framing error")"
echo "SMB flood: $out; the log grew by $smb_growth bytes ($written lines written, $suppressed counted as suppressed)"

# 2. Wrong-token control requests.
before="$(size)"
out="$(/usr/bin/python3 "$here/lib/log_flood.py" control "$control_port" 10 35000)" || fail "control flood: $out"
canswered="$(sed -E 's/.* ([0-9]+) answered.*/\1/' <<<"$out")"
settle "brantel: refusing mutating control call from" "$canswered"
control_growth=$(( $(size) - before ))
read -r cwritten csuppressed <<<"$(counted "brantel: refusing mutating control call from")"
echo "control flood: $out; the log grew by $control_growth bytes ($cwritten lines written, $csuppressed counted as suppressed)"

[ "$smb_growth" -lt 1000000 ] || fail "50,000 framing errors grew the log by $smb_growth bytes"
in_range $((written + suppressed)) "$answered" 50000 \
  || fail "framing errors: $written written + $suppressed suppressed for $answered connections"
[ "$suppressed" -gt 0 ] || fail "nothing was counted as suppressed"
[ "$control_growth" -lt 1000000 ] || fail "35,000 wrong-token requests grew the log by $control_growth bytes"
in_range $((cwritten + csuppressed)) "$canswered" 35000 \
  || fail "wrong-token requests: $cwritten written + $csuppressed suppressed for $canswered requests"

# 3. Failed logons: one leaves one line, with the peer, the account as given and the reason.
wrong="wrong-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
logons() {  # logons COUNT USER PASSWORD: failed logons through impacket, each its own connection
  /usr/bin/python3 - "$SMB_PORT" "$@" <<'PY'
import os, sys
sys.path.insert(0, os.environ["PEER_LIB"])
from smb_session import logged_on
port, count, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
refused = 0
for _ in range(count):
    try:
        logged_on(port, user, password).close()
    except Exception as e:
        if "STATUS_LOGON_FAILURE" in str(e):
            refused += 1
print(refused)
PY
}
export PEER_LIB="$here/lib"
[ "$(logons 1 "$SMB_USER" "$wrong")" = 1 ] || fail "a wrong password was not refused"
settle "SMB logon failed" 1
grep "SMB logon failed" "$(log_file)" > "$work/logon-lines" || true
[ "$(wc -l < "$work/logon-lines")" = 1 ] || fail "a failed logon left $(wc -l < "$work/logon-lines") lines: $(cat "$work/logon-lines")"
grep -Eq " WARN brantel_engine::connection: SMB logon failed peer=127\.0\.0\.1:[0-9]+ account=$SMB_USER reason=\"wrong password\"$" \
  "$work/logon-lines" || fail "the failed logon line: $(cat "$work/logon-lines")"
[ "$(logons 1 mallory "$wrong")" = 1 ] || fail "an unknown account was not refused"
settle "SMB logon failed" 2
grep -q "SMB logon failed peer=127.0.0.1:[0-9]* account=mallory reason=\"unknown account\"" "$(log_file)" \
  || fail "the unknown account's line: $(grep "SMB logon failed" "$(log_file)")"
# An account name made to look like more fields, and reordered on screen by U+202E, stays one
# quoted value with the override escaped.
forged="$SMB_USER peer=10.9.8.7:445 reason=wrong password$(printf '\342\200\256')niamod"
[ "$(logons 1 "$forged" "$wrong")" = 1 ] || fail "the forged account name was not refused"
settle "SMB logon failed" 3
grep -qF "account=\"$SMB_USER peer=10.9.8.7:445 reason=wrong password\\u{202e}niamod\" reason=\"unknown account\"" "$(log_file)" \
  || fail "the forged account's line: $(grep "SMB logon failed" "$(log_file)" | tail -1)"
# Many of them are counted like any other repeated line.
[ "$(logons 300 "$SMB_USER" "$wrong")" = 300 ] || fail "300 wrong passwords were not all refused"
settle "SMB logon failed" 303
read -r lwritten lsuppressed <<<"$(counted "SMB logon failed")"
echo "failed logons: 303 made, $lwritten lines written, $lsuppressed counted as suppressed"
[ $((lwritten + lsuppressed)) = 303 ] || fail "303 failed logons gave $lwritten lines and $lsuppressed suppressed"
if grep -rqF "$wrong" "$work/root/logs"; then fail "a password appears in the log"; fi
if grep -rqF "$SMB_PASSWORD" "$work/root/logs"; then fail "the account's password appears in the log"; fi

kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon died under the floods"
out="$(smb -c 'mkdir after-floods; ls' 2>&1)" || fail "smbclient could not use the share after the floods: $out"
echo "log floods: ok (SMB flood +$smb_growth bytes, control flood +$control_growth bytes)"
