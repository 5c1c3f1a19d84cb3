#!/usr/bin/env bash
# Samba's smbtorture against the share: the connection, tree, folder, read/write, compound,
# signing, stream-name and AAPL tests, and smb2.scan for survival.
#
# Every test either passes, or fails exactly where the server answers differently from what the
# test wants of Windows or Samba (each such place is named below with the reason); a failure
# anywhere else, a crash of the daemon or a dropped connection fails this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(mktemp -d /var/tmp/brantel-torture.XXXXXX)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
start_daemon "$work/root"

fail() { echo "FAIL: $*"; exit 1; }

torture() {
  timeout 300 /usr/bin/smbtorture "//127.0.0.1/BrantelTM" -p "$SMB_PORT" -U "$SMB_USER%$SMB_PASSWORD" \
    -m SMB3_11 --option='client signing=required' --option='torture:nosmb1=true' "$@" 2>&1
}

# passes TEST [switches...]: the test must succeed.
passes() {
  local name="$1"; shift
  local out
  out="$(torture "$@" "$name")" || fail "$name: $(echo "$out" | grep -A3 -E '^(failure|error):' | head -8)"
  echo "$out" | grep -q "^success: " || fail "$name: no success line: $out"
  echo "pass: $name"
}

# differs TEST EXPECTED [switches...]: the test must fail, and at the expected place only.
differs() {
  local name="$1" expected="$2"; shift 2
  local out
  if out="$(torture "$@" "$name")"; then fail "$name now passes: move it to the passing tests"; fi
  echo "$out" | grep -qF -- "$expected" || fail "$name failed elsewhere: $(echo "$out" | grep -A3 -E '^(failure|error):|PANIC' | head -8)"
  echo "known difference: $name"
}

passes smb2.connect
# Open handles belong to the session, not to a tree connect: a handle is also served through
# another tree of the same share.
differs smb2.tcon "server allows write with wrong TID"
# A name that leaves the share ("..") is answered STATUS_OBJECT_NAME_INVALID.
differs smb2.mkdir "mkdir.c:92: status was NT_STATUS_OBJECT_NAME_INVALID, expected NT_STATUS_OBJECT_PATH_SYNTAX_BAD"
# Two connections open the same new folder with FILE_OPEN_IF at once: both succeed.
passes smb2.create.mkdir-dup
# Stream names match as file names do: a stream made as "StreamName" opens as "STREAMNAME".
passes smb2.streams.names3
passes smb2.rw.rw1
passes smb2.rw.rw2
# A write is refused only at the host's largest file offset (ext4: 16 TiB - 4 KiB), not at the
# 0xfffffff0000 limit of Windows and Samba; torture:samba3 names Samba's answer for the byte
# below that limit, which is ours too.
differs smb2.rw.invalid "read_write.c:323: status was NT_STATUS_OK, expected NT_STATUS_INVALID_PARAMETER" \
  --option=torture:samba3=true

# Compound chains. related1, related2 and invalid2 copy the client's session, which smbtorture
# can only do when an encryption cipher was negotiated; the server offers none, so those tests
# crash smbtorture itself and are not run.
# FSCTL_CREATE_OR_GET_OBJECT_ID is not supported, and an IOCTL never takes the related FileId.
differs smb2.compound.related3 "compound.c:434: Incorrect status NT_STATUS_NOT_SUPPORTED - should be NT_STATUS_OK"
# Windows refuses a related CREATE under another tree with ACCESS_DENIED (Samba fails too).
differs smb2.compound.related4 "compound.c:539: status was NT_STATUS_OK, expected NT_STATUS_ACCESS_DENIED"
differs smb2.compound.related5 "compound.c:599: status was NT_STATUS_NOT_SUPPORTED, expected NT_STATUS_FILE_CLOSED"
passes smb2.compound.related6
differs smb2.compound.related7 "compound.c:829: status was NT_STATUS_OK, expected NT_STATUS_ACCESS_DENIED"
passes smb2.compound.related8
# CHANGE_NOTIFY is answered STATUS_NO_SUCH_FILE at once.
differs smb2.compound.related9 "compound.c:1052: status was NT_STATUS_NO_SUCH_FILE, expected NT_STATUS_INVALID_PARAMETER"
passes smb2.compound.unrelated1
# A first member marked related is served like any first member.
differs smb2.compound.invalid1 "compound.c:1493: Incorrect status NT_STATUS_OK - should be NT_STATUS_INVALID_PARAMETER"
# The related FileId is the chain's last created file, whatever unrelated members came between.
differs smb2.compound.invalid3 "compound.c:1653: Incorrect status NT_STATUS_OK - should be NT_STATUS_FILE_CLOSED"
# A related member that fails repeats the first failure's status (here END_OF_FILE).
differs smb2.compound.invalid4 "compound.c:1724: Incorrect status NT_STATUS_END_OF_FILE - should be NT_STATUS_INVALID_PARAMETER"
# The last member of a compound answer is not padded to 8 bytes.
differs smb2.compound.compound-padding "compound.c:1256) Incorrect value req[1]->in.body_size=19 - should be 24"
passes smb2.compound.create-write-close

# No oplock is ever granted; the signing tests ask for a batch oplock first.
for algo in hmac-sha-256 aes-128-cmac aes-128-gmac; do
  differs "smb2.session.signing-$algo" "io1.out.oplock_level was 0 (0x0), expected 9 (0x9)"
done

# The AAPL answer is ours, not Samba's: torture:osx skips the check of Samba's own model string;
# the server capabilities leave out OSX_COPYFILE.
differs "vfs.fruit.SMB2/CREATE context AAPL" "unexpected server_caps: 13" --option=torture:osx=true

# smb2.scan sends every command with malformed bodies and every information class. Its results
# are not the point (its file set-up fails against Samba as well); the daemon must keep serving.
# AES-CMAC signing: with AES-GMAC smbtorture cannot sign the scan's short requests and aborts.
for t in scan getinfo setinfo find; do
  timeout 120 /usr/bin/smbtorture "//127.0.0.1/BrantelTM" -p "$SMB_PORT" -U "$SMB_USER%$SMB_PASSWORD" \
    -m SMB3_11 --option='client signing=required' --option='torture:nosmb1=true' \
    --option='client smb3 signing algorithms=AES-128-CMAC' "smb2.scan.$t" >"$work/scan-$t.log" 2>&1 || true
  kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon died during smb2.scan.$t"
done
out="$(smb -c ls 2>&1)" || fail "the daemon does not answer after smb2.scan: $out"
echo "survived: smb2.scan"

stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "smbtorture: ok"
