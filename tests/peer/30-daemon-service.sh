#!/usr/bin/env bash
# The daemon as a service: exit codes of start-up, the drain on SIGTERM with its phase lines, the
# daily log file, no secret in any log line or process argument list, password rotation, and the
# data root: as root, one that another account planted or can write, or that lies below a folder
# every account may write, is refused with exit 5 and a line naming the path and the reason, by
# serving and by every command that opens it (index, analytics test event); a control token the
# daemon did not write is replaced; the default data root starts.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
daemon="$BRANTEL_BUILD_DIR/daemon/brantel-daemon"
tool="$BRANTEL_BUILD_DIR/platform/brantel-security"

work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
expect_exit() {  # expect_exit CODE VAR=VALUE... [-- DAEMON ARGS]: runs the daemon to completion
  local want="$1"; shift
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local got=0
  env -i PATH=/usr/bin:/bin "${vars[@]}" "$daemon" "${args[@]}" >/dev/null 2>&1 || got=$?
  [ "$got" = "$want" ] || fail "expected exit $want, got $got for: $*"
}

# Usage errors and missing settings.
got=0; "$daemon" --bogus >/dev/null 2>"$work/err" || got=$?
[ "$got" = 2 ] || fail "unknown argument exit $got"
grep -q 'unknown argument "--bogus"; the daemon takes only --require-r2' "$work/err" || fail "unknown argument text"
"$daemon" --help | head -1 | grep -q "^Brantel daemon: serves SMB3" || fail "usage text"
expect_exit 2 BRANTEL_DATA_ROOT="$work/a" BRANTEL_LISTEN=127.0.0.1:0 BRANTEL_SECURITY_TOOL="$tool" BRANTEL_KEYCHAIN_DIR="$work/kc"
expect_exit 2 BRANTEL_DATA_ROOT="$work/a" BRANTEL_LISTEN=127.0.0.1:0 BRANTEL_USER=timemachine BRANTEL_SECURITY_TOOL="$tool" BRANTEL_KEYCHAIN_DIR="$work/kc"
expect_exit 4 BRANTEL_DATA_ROOT="$work/a" BRANTEL_LISTEN=127.0.0.1:0 BRANTEL_USER=timemachine BRANTEL_PASSWORD=pw1 \
  BRANTEL_SECURITY_TOOL="$tool" BRANTEL_KEYCHAIN_DIR="$work/kc" BRANTEL_R2_ENDPOINT= BRANTEL_R2_BUCKET=b -- --require-r2
grep -q "refusing to serve a disk share that cannot guarantee durable storage" "$work/a/logs/"brantel.log.* || fail "refusal not logged"

# Threads that cannot start: the daemon runs as an account of this run's own, held to a few
# processes (root would ignore the limit; the limit counts every process of the account on the
# machine, so with a shared account such as nobody the row would depend on what else runs). Each
# row: the limit, where the line goes and the line; the daemon exits 1, never aborts.
if [ "$(id -u)" -eq 0 ]; then
  held_account="brantel-held-$$"
  for _ in $(seq 1 20); do  # another run may hold the lock of the account files for a moment
    /usr/sbin/useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      --gid nogroup "$held_account" 2>"$work/useradd.err" && break
    sleep 0.5
  done
  id "$held_account" >/dev/null 2>&1 || fail "could not add the account $held_account: $(cat "$work/useradd.err")"
  trap 'stop_daemon || true; rm -rf "$work" "${rt:-}"; /usr/sbin/userdel "$held_account" 2>/dev/null || true' EXIT
  # Copies of the programs, so the account can reach them wherever the build tree lies.
  rt="$(mktemp -d /var/tmp/brantel-runtime.XXXXXX)"
  cp "$daemon" "$tool" "$rt/"
  chmod 0755 "$rt" && chown -R "$held_account:nogroup" "$rt"
  while read -r nproc where line; do
    rm -rf "$rt/root"
    got=0
    timeout 60 /usr/bin/setpriv --reuid="$held_account" --regid=nogroup --clear-groups /usr/bin/prlimit --nproc="$nproc" \
      env -i PATH=/usr/bin:/bin BRANTEL_DATA_ROOT="$rt/root" BRANTEL_LISTEN=127.0.0.1:0 BRANTEL_CONTROL_ADDR=127.0.0.1:0 \
      BRANTEL_USER=timemachine BRANTEL_PASSWORD=pw1 BRANTEL_SECURITY_TOOL="$rt/$(basename "$tool")" \
      BRANTEL_KEYCHAIN_DIR="$rt/kc" "$rt/brantel-daemon" >/dev/null 2>"$work/err" || got=$?
    [ "$got" = 1 ] || fail "with --nproc=$nproc the daemon exits $got: $(cat "$work/err")"
    case "$where" in
      stderr)
        [ "$(wc -l < "$work/err")" = 1 ] && grep -qE "^$line: .+" "$work/err" \
          || fail "with --nproc=$nproc, standard error: $(cat "$work/err")" ;;
      log)
        # Each line named, in order: the index refresh thread is not needed to serve, so the start
        # goes on past it to the runtime, whose failure ends it.
        IFS='|' read -ra lines <<<"$line"
        errors="$(grep " ERROR " "$rt/root/logs/"brantel.log.* || true)"
        [ "$(wc -l <<<"$errors")" = "${#lines[@]}" ] || fail "with --nproc=$nproc, the failures logged: $errors"
        for i in "${!lines[@]}"; do
          sed -n "$((i + 1))p" <<<"$errors" | grep -qE "${lines[$i]}: .+" \
            || fail "with --nproc=$nproc, no line \"${lines[$i]}\" logged in its place: $errors"
        done ;;
    esac
  done <<'ROWS'
1 stderr brantel: cannot start the log writer thread
2 log brantel: index refresh thread unavailable|cannot start runtime
4 log cannot start runtime
ROWS
  rm -rf "$rt"
  /usr/sbin/userdel "$held_account" || fail "could not remove the account $held_account"
else
  skip_part "threads that cannot start" "needs root to add an account and run the daemon as it"
fi

# Serving, then SIGTERM: drain and exit 0 with the phase lines.
BRANTEL_LOG=debug start_daemon "$work/root"
secret="$SMB_PASSWORD"
for pid in $(pgrep -f brantel-daemon || true); do
  if tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$secret"; then fail "the password is on a command line"; fi
done
smb -c 'mkdir probe; ls' >/dev/null 2>&1 || fail "smbclient could not use the share"
stop_daemon || fail "SIGTERM did not end the daemon with exit 0"
log="$(ls "$work/root/logs/"brantel.log.* | head -1)"
case "$(basename "$log")" in brantel.log.20[0-9][0-9]-[01][0-9]-[0-3][0-9]) ;; *) fail "log file name $(basename "$log")" ;; esac
for line in "brantel: phase: serving" "brantel: phase: draining open bands" "brantel: phase: stopped"; do
  grep -qF "$line" "$log" || fail "missing log line: $line"
done
grep -q "DEBUG" "$log" || fail "BRANTEL_LOG=debug kept debug lines out"
if grep -rqF "$secret" "$work/root/logs"; then fail "the password appears in the log"; fi

# The filter keeps debug lines out at the default level.
start_daemon "$work/root2"
smb -c 'ls' >/dev/null 2>&1 || true
stop_daemon || fail "second run did not exit 0"
if grep -q " DEBUG " "$work/root2/logs/"brantel.log.*; then fail "debug lines at level info"; fi

# rotate-password updates both the daemon row and the client's row.
kc="$work/kc2"
mkdir -m 0700 "$kc"
export BRANTEL_SECURITY_TOOL="$tool" BRANTEL_KEYCHAIN_DIR="$kc"
printf 'add-generic-password -U -a timemachine -s com.brantel.daemon -w old-password\n' | "$tool" -i >/dev/null
printf 'add-internet-password -U -a timemachine -s 127.0.0.1 -r "smb " -w old-password\n' | "$tool" -i >/dev/null
BRANTEL_USER=timemachine "$daemon" rotate-password | grep -q "SMB password rotated; restart the daemon to apply" || fail "rotation message"
new="$("$tool" find-generic-password -a timemachine -s com.brantel.daemon -w)"
[ "${#new}" = 64 ] && [ "$new" != old-password ] || fail "the daemon row was not rotated"
client="$("$tool" find-internet-password -a timemachine -s 127.0.0.1 -w)"
[ "$client" = "$new" ] || fail "the client row keeps another password"
# The data root, as root.
if [ "$(id -u)" -eq 0 ]; then
  unset BRANTEL_SECURITY_TOOL BRANTEL_KEYCHAIN_DIR
  as_nobody() { /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
  # refused ROOT LINE [COMMAND...]: serving (or the command) exits 5 with LINE on standard error,
  # and nothing is written there.
  refused() {
    local root="$1" line="$2" got=0
    shift 2
    timeout 30 env -i PATH=/usr/bin:/bin BRANTEL_DATA_ROOT="$root" BRANTEL_LISTEN=127.0.0.1:0 BRANTEL_CONTROL_ADDR=127.0.0.1:0 \
      BRANTEL_USER=timemachine BRANTEL_PASSWORD=pw1 TELLMARK_WRITE_KEY=unused \
      TELLMARK_ENDPOINT="http://127.0.0.1:$(free_port)" "$daemon" "$@" >/dev/null 2>"$work/err" || got=$?
    [ "$got" = 5 ] || fail "the data root $root gave exit $got for '$*': $(cat "$work/err")"
    grep -qxF "brantel: refusing to serve from $root: $line" "$work/err" || fail "the refusal of $root for '$*': $(cat "$work/err")"
    [ ! -e "$root/logs" ] || fail "the daemon wrote into the refused data root $root"
  }
  # As nobody: a folder with a token of nobody's choosing and a volumes/ that everyone can write.
  planted="$work/planted"
  chmod 0755 "$work"
  mkdir -m 0755 "$planted" && chown nobody:nogroup "$planted"
  as_nobody sh -c "mkdir '$planted/volumes' && chmod 0777 '$planted/volumes' && printf known-to-nobody > '$planted/control-token'"
  refused "$planted" "$planted belongs to another account (uid $(id -u nobody))"
  [ "$(cat "$planted/control-token")" = known-to-nobody ] || fail "the planted token was touched"
  # The commands that open the data root check it first, as serving does: nobody's link in place
  # of the index database leads to an empty file of root's, which stays empty.
  : > "$work/root-file" && chmod 0644 "$work/root-file"
  foreign="$work/foreign"
  mkdir -m 0755 "$foreign" && chown nobody:nogroup "$foreign"
  as_nobody ln -s "$work/root-file" "$foreign/index.sqlite3"
  for command in "index status" "index search anything" "index" "index build" "tellmark test-event"; do
    # shellcheck disable=SC2086 # the command's words
    refused "$foreign" "$foreign belongs to another account (uid $(id -u nobody))" $command
    [ ! -s "$work/root-file" ] || fail "'$command' wrote $(stat -c %s "$work/root-file") bytes through nobody's link"
    [ "$(ls -A "$foreign")" = index.sqlite3 ] || fail "'$command' wrote into the refused data root: $(ls -A "$foreign")"
  done
  # The same folders given to root: volumes/ is still writable by everyone.
  chown -R root:root "$planted" && chmod 0750 "$planted"
  refused "$planted" "$planted/volumes is writable by other accounts (mode 0777)"
  # Below /var/tmp, where every account may make folders: not for a daemon running as root.
  shared="$(mktemp -d /var/tmp/brantel-shared.XXXXXX)"
  refused "$shared/root" "/var/tmp is writable by other accounts (mode 1777); a daemon running as root keeps its data root below folders only root can write"
  rm -rf "$shared"

  # A token planted in an otherwise good data root is replaced, and nobody's value opens nothing.
  good="$work/good"
  mkdir -m 0750 "$good"
  printf known-to-nobody > "$good/control-token" && chmod 0600 "$good/control-token" && chown nobody "$good/control-token"
  control_port="$(free_port)"
  start_daemon "$good" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
  control_up "$control_port"
  token="$(cat "$good/control-token")"
  [[ "$token" =~ ^[0-9a-f]{32}$ ]] || fail "the planted token was kept: $token"
  [ "$(stat -c '%u %a' "$good/control-token")" = "0 600" ] || fail "the new token file: $(stat -c '%U %a' "$good/control-token")"
  code="$(curl -s -o /dev/null -w '%{http_code}' -H "X-Brantel-Token: known-to-nobody" "http://127.0.0.1:$control_port/status")"
  [ "$code" = 403 ] || fail "the planted token was answered $code"
  code="$(curl -s -o /dev/null -w '%{http_code}' -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/status")"
  [ "$code" = 200 ] || fail "the new token was answered $code"
  stop_daemon || fail "the daemon with the replaced token did not exit 0"

  # The default data root, /var/db/brantel, in a mount namespace of its own with an empty /var.
  # The daemon runs from a copy outside /var, since the work tree may lie below /var/tmp.
  port="$(free_port)"
  got=0
  outside="$(mktemp -d /tmp/brantel-default-root.XXXXXX)"
  cp "$daemon" "$outside/brantel-daemon"
  /usr/bin/unshare -m /bin/bash -c '
    mount -t tmpfs -o mode=0755 none /var || exit 90
    env -i PATH=/usr/bin:/bin BRANTEL_LISTEN=127.0.0.1:$1 BRANTEL_CONTROL_ADDR=127.0.0.1:0 BRANTEL_USER=timemachine \
      BRANTEL_PASSWORD=pw1 "$0" 2>/dev/null &
    pid=$!
    for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && break; sleep 0.1; done
    [ -s /var/db/brantel/control-token ] && [ -d /var/db/brantel/volumes ] || { kill $pid; exit 91; }
    kill -TERM $pid; wait $pid' "$outside/brantel-daemon" "$port" || got=$?
  rm -rf "$outside"
  [ "$got" = 0 ] || fail "the default data root did not serve (status $got)"
fi

echo "daemon service: ok"
