#!/usr/bin/env bash
# The application's self-test lane under Xvfb and a private D-Bus session, everything on
# 127.0.0.1: a clean run against the scripted test engine, the failure paths (two destinations,
# no pending bytes, the helper probe without a helper), the user's preferences left alone, the
# start guard's refusals, and the engine's contract with the real daemon (on the S3 test server)
# as the kit decodes both.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
under_xvfb "${BASH_SOURCE[0]}" "$@"
if [ -z "${BRANTEL_UNDER_DBUS:-}" ]; then
  export BRANTEL_UNDER_DBUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi

work="$(mktemp -d /var/tmp/brantel-app-selftest.XXXXXX)"
app_peer_traps "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
lane="$here/../selftest/lane"
app="$BRANTEL_BUILD_DIR/bundle/Brantel.app/Contents/MacOS/brantel"
bundle="$BRANTEL_BUILD_DIR/bundle/Brantel.app"

# The user's own preferences, which no run may change.
printf '[General]\nsettings.tab=about\nmenubar.presence=readout\nwindow.float=true\n' > "$XDG_CONFIG_HOME/Brantel/Brantel.ini"
prefs_before="$(sha256sum < "$XDG_CONFIG_HOME/Brantel/Brantel.ini")"
# And the user's state folder, with its first-run marker.
mkdir -p "$XDG_DATA_HOME/Brantel" && : > "$XDG_DATA_HOME/Brantel/welcome-dismissed"
data_before="$(cd "$work" && find data -print | sort; find "$work/data" -type f -print0 | sort -z | xargs -0 -r sha256sum)"

# run NAME [SCENARIO]: one lane run into $work/NAME; sets rc and out.
run() {
  set +e
  "$lane" "$work/$1" "${2:-seeded}" >/dev/null
  rc=$?
  set -e
  out="$work/$1/selftest.out"
}
has() { grep -qxF "$2" "$out" || { cat "$out"; fail "$1: no line \"$2\""; }; }
# summary_holds NAME: the summary counts the check lines and the status follows it.
summary_holds() {
  local passes failures count
  passes="$(grep -c '^PASS ' "$out" || true)"
  failures="$(grep -c '^FAIL ' "$out" || true)"
  count=$((passes + failures))
  if [ "$failures" -eq 0 ]; then
    has "$1" "SELFTEST PASS $count checks"; [ "$rc" -eq 0 ] || fail "$1: exit $rc after a clean run"
  else
    has "$1" "SELFTEST FAIL $failures of $count checks"; [ "$rc" -eq 1 ] || fail "$1: exit $rc after failures"
  fi
  [ "$(tail -n 1 "$out")" = "$(grep '^SELFTEST ' "$out")" ] || fail "$1: the summary is not the last line"
}
# only_failures NAME CHECK...: the run failed exactly those checks.
only_failures() {
  local name="$1" line check expected
  shift
  while IFS= read -r line; do
    expected=""
    for check in "$@"; do
      case "$line" in "FAIL $check" | "FAIL $check: "*) expected=1 ;; esac
    done
    [ -n "$expected" ] || { cat "$out"; fail "$name: unexpected \"$line\""; }
  done < <(grep '^FAIL ' "$out")
  for check in "$@"; do
    grep -qE "^FAIL $(printf '%s' "$check" | sed 's/[][\.*^$()+?{}|/]/\\&/g')(:|$)" "$out" || { cat "$out"; fail "$name: \"$check\" did not fail"; }
  done
}

# A clean run: every check passes, with the PERF line and the summary, exit 0.
run clean
only_failures clean
[ "$rc" -eq 0 ] || fail "clean: exit $rc"
grep -q '^PERF refresh-probe baseline: \[' "$out" || fail "clean: no PERF line"
[ "$(grep -c '^PASS \|^FAIL ' "$out")" -ge 45 ] || { cat "$out"; fail "clean: too few checks"; }
has clean "PASS a scripted self-test run carries BRANTEL_LANE_RUN=1 (T-525)"
summary_holds clean
# The windows, presence and settings stretch: its 31 checks, between the bundle stretch and the
# helper lane gate.
windows_checks=("welcome flag starts clear after reset" "welcome window presents on first run"
  "dismissing records the flag (never returns)" "a second present is refused after dismissal"
  "the app returns to menu-bar-only (no key window)" "Dock presence rests at .accessory with no window"
  "Dock presence flips to .regular while a window is open"
  "Dock presence returns to .accessory when the last window closes"
  "Voices holds exactly the two sanctioned identifiers" "the menu bar mark reads Brantel backup"
  "the presence prefs round-trip through defaults" "readout words follow the detail setting"
  "the presence defaults back to the shipping state" "close hides the app instead of quitting (delegate)"
  "reopen with no windows returns the popover" "per-section deep links parse their hosts"
  "the pane deep link pins last-pane before opening" "the pane deep link raises the Settings window"
  "the float window has its own deep link" "the last pane round-trips through defaults"
  "the window choices default off" "a chosen window choice round-trips"
  "the status window stages the glance" "closing the status window hides it, the app keeps running"
  "the status window frame autosaves across closes" "the table column state round-trips through defaults"
  "the welcome window owns its autosave frame" "the ask-vesk window owns its autosave frame"
  "the settings search finds every pane by its keywords" "the degraded states are named, not silent"
  "the shipped string keys match main's exactly (copy rule)")
diff -u <(printf 'PASS %s\n' "${windows_checks[@]}") \
  <(grep -A30 -xF "PASS ${windows_checks[0]}" "$out" | head -n 31) || fail "clean: the windows stretch"
echo "clean run: ok ($(tail -n 1 "$out"))"

# A key list with one key more than the catalogue: the copy rule fails naming that key.
cp "$here/../data/selftest/app-string-keys.txt" "$work/keys.txt"
echo "zz.one-extra-key" >> "$work/keys.txt"
BRANTEL_SELFTEST_STRING_KEYS="$work/keys.txt" run copy
only_failures copy "the shipped string keys match main's exactly (copy rule)"
has copy 'FAIL the shipped string keys match main'"'"'s exactly (copy rule): difference: ["zz.one-extra-key"]'
summary_holds copy
echo "copy rule: ok ($(tail -n 1 "$out"))"

# Two destinations at start: check 2 fails, checks 3 to 7 hold.
run two two-destinations
only_failures two "the seeded destination is served" "removing the first destination leaves one"
for check in "phase is backing up while bytes are pending" "poll cadence is 2 s nominal with a 5 s tolerance" \
  "reopening the popover refreshes immediately" "destination ids slugify the bucket" \
  "the TM destination record carries the share URL and a well-formed alias"; do
  has two "PASS $check"
done
summary_holds two
[ "$rc" -eq 1 ] || fail "two destinations: exit $rc"
echo "two destinations: ok ($(tail -n 1 "$out"))"

# No pending bytes: check 3 alone fails.
run steady no-pending
only_failures steady "phase is backing up while bytes are pending"
summary_holds steady
echo "no pending bytes: ok ($(tail -n 1 "$out"))"

# The live helper probe without a helper ends the run early with that check and the summary.
BRANTEL_SELFTEST_PROBE_HELPER=1 run probe
only_failures probe "live gate probe against the installed helper (T-525)"
case "$(grep '^PASS \|^FAIL ' "$out" | tail -n 1)" in
  "FAIL live gate probe against the installed helper (T-525): "*) ;;
  *) fail "probe: the failed probe is not the last check" ;;
esac
! grep -q '^T525-PROBE ' "$out" || fail "probe: a T525-PROBE line without a helper"
summary_holds probe
echo "helper probe without a helper: ok ($(tail -n 1 "$out"))"

# The user's preferences are untouched.
[ "$(sha256sum < "$XDG_CONFIG_HOME/Brantel/Brantel.ini")" = "$prefs_before" ] || fail "the user's preferences changed"
[ "$(cd "$work" && find data -print | sort; find "$work/data" -type f -print0 | sort -z | xargs -0 -r sha256sum)" = "$data_before" ] ||
  fail "the user's state folder changed"
echo "preferences and state folder: unchanged"

# The start guard's refusals: one line each, no check line, the exit status of the table.
holder_port="$(free_port)"
mkdir -p "$work/holder"
printf 'holder-token\n' > "$work/holder/control-token"
BRANTEL_DATA_ROOT="$work/holder" /usr/bin/python3 "$here/../selftest/engine_stub.py" --port "$holder_port" \
  --ready "$work/holder/ready" &
holder=$!
cleanup_more() { stop_pid "$holder"; }
for _ in $(seq 1 100); do [ -s "$work/holder/ready" ] && break; sleep 0.05; done
bare="SELFTEST refused: BRANTEL_CONTROL_ADDR=(unset — bare default) resolves to 4280, the daemon's default port — the installed daemon owns it on this machine; a self-test pointed at it mutates foreign state. Point it at a private test daemon instead (the 42062+ lane range), e.g. BRANTEL_CONTROL_ADDR=127.0.0.1:42063"
n=0
while IFS='|' read -r store address status expected; do
  n=$((n + 1))
  vars=()
  [ "$store" = yes ] && vars+=(APP_STORE="$work/refusal-$n")
  [ "$address" = "(unset)" ] || vars+=(BRANTEL_CONTROL_ADDR="$address")
  set +e
  env -u APP_STORE -u BRANTEL_CONTROL_ADDR "${vars[@]}" "$app" --selftest >"$work/refusal-$n.out" 2>/dev/null
  got=$?
  set -e
  [ "$got" -eq "$status" ] || fail "refusal $n ($address): exit $got, not $status"
  [ "$(wc -l < "$work/refusal-$n.out")" -eq 1 ] || { cat "$work/refusal-$n.out"; fail "refusal $n: not one line"; }
  expected="${expected//@BARE@/$bare}"
  [ "$(cat "$work/refusal-$n.out")" = "$expected" ] || { cat "$work/refusal-$n.out"; fail "refusal $n: other line"; }
done <<EOF_TABLE
no|127.0.0.1:42063|1|SELFTEST refused: set APP_STORE to a file in /tmp
yes|(unset)|77|@BARE@
yes|127.0.0.1:4280|77|SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:4280 resolves to 4280, the daemon's default port — the installed daemon owns it on this machine; a self-test pointed at it mutates foreign state. Point it at a private test daemon instead (the 42062+ lane range), e.g. BRANTEL_CONTROL_ADDR=127.0.0.1:42063
yes|127.0.0.1:control|77|SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:control resolves to 4280, the daemon's default port — the installed daemon owns it on this machine; a self-test pointed at it mutates foreign state. Point it at a private test daemon instead (the 42062+ lane range), e.g. BRANTEL_CONTROL_ADDR=127.0.0.1:42063
yes|127.0.0.1:0|77|SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:0 (0) is owned by another daemon — a release self-test pointed at it mutates foreign state. Point it at a free private port (the 42062+ lane range) running a test daemon
yes|127.0.0.1:70000|77|SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:70000 (70000) is owned by another daemon — a release self-test pointed at it mutates foreign state. Point it at a free private port (the 42062+ lane range) running a test daemon
yes|127.0.0.1:$holder_port|77|SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:$holder_port ($holder_port) is owned by another daemon — a release self-test pointed at it mutates foreign state. Point it at a free private port (the 42062+ lane range) running a test daemon
EOF_TABLE
echo "refusals: ok ($n)"

# The contract: the same calls through the kit against the real daemon and against the engine
# decode alike.
contract() {  # contract PORT OUT
  BRANTEL_CONTRACT_PORT="$1" BRANTEL_CONTRACT_OUT="$2" QT_QPA_PLATFORM=offscreen \
    "$BRANTEL_BUILD_DIR/app/selftest_tests" --gtest_filter='ControlContract.*' --gtest_brief=1 \
    >"$2.log" 2>&1 || { cat "$2.log"; fail "contract run against port $1"; }
}
export BRANTEL_DAEMON_ACCOUNT="$(id -un)"
start_s3rver "$work/s3" || fail "the S3 server did not start"
control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2 >"$work/daemon.log" 2>&1 || fail "the daemon did not start"
BRANTEL_DATA_ROOT="$work/root" contract "$control_port" "$work/contract-daemon.txt"
stop_daemon || true
BRANTEL_DATA_ROOT="$work/holder" contract "$holder_port" "$work/contract-engine.txt"
diff -u "$work/contract-daemon.txt" "$work/contract-engine.txt" || fail "the engine's answers decode otherwise than the daemon's"
grep -q '^budget after put: 107374182400$' "$work/contract-daemon.txt" || fail "contract: the budget did not land"
grep -q '^confirm with nothing waiting: error ' "$work/contract-daemon.txt" || fail "contract: the confirm was not refused"
echo "contract: ok ($(wc -l < "$work/contract-daemon.txt") answers alike)"

# With the real privileged helper running (as root, in a scratch root, the application bundle
# signed by the helper's team): the live probe prints its T525-PROBE line and checks 3 and 4.
if [ "$(id -u)" = 0 ]; then
  source "$here/lib/root_scratch.sh"
  scratch="$(root_scratch brantel-selftest-helper)"
  helper_pid=""
  cleanup_more() {
    stop_pid "$holder"
    [ -n "$helper_pid" ] && { kill "$helper_pid" 2>/dev/null; wait "$helper_pid" 2>/dev/null; }
    rm -rf "$scratch"
  }
  codesign="$BRANTEL_BUILD_DIR/platform/brantel-codesign"
  team=TESTTEAM01
  trust="$scratch/trust"
  "$codesign" --generate-team-key "$team" "$trust" >/dev/null
  sign() { "$codesign" --sign "$trust/$team.key" --identifier "$2" --team "$team" "$1"; }
  helper="$scratch/bin/com.brantel.helper"
  install -D -m 0755 "$BRANTEL_BUILD_DIR/app/com.brantel.helper" "$helper"
  sign "$helper" com.brantel.helper
  signed_bundle="$scratch/Applications/Brantel.app"
  mkdir -p "$scratch/Applications"
  cp -a "$bundle" "$signed_bundle"
  sign "$signed_bundle/Contents/MacOS/brantel" com.brantel.app
  chmod -R a+rX "$scratch/Applications"
  sock="$scratch/run/brantel-helper/helper.sock"
  settings="$scratch/etc/helper.json"
  mkdir -p "$scratch/etc" "$scratch/tm" "$scratch/fallback"
  cat >"$settings" <<JSON
{"timeMachinePreferencesPath": "$scratch/tm/com.apple.TimeMachine.plist",
 "helper": {"socketPath": "$sock", "idleWindow": 30, "trustDir": "$trust",
            "traceFallback": "$scratch/fallback/brantel-install.log"}}
JSON
  chmod 0644 "$settings"
  BRANTEL_HELPER_CONFIG="$settings" "$helper" 2>"$scratch/helper.err" &
  helper_pid=$!
  for _ in $(seq 1 100); do [ -S "$sock" ] && grep -q "listening as" "$scratch/helper.err" && break; sleep 0.05; done
  [ -S "$sock" ] || { cat "$scratch/helper.err"; fail "the helper did not start listening"; }
  BRANTEL_SELFTEST_APP="$signed_bundle/Contents/MacOS/brantel" BRANTEL_SELFTEST_PROBE_HELPER=1 \
    BRANTEL_CODESIGN_TRUST_DIR="$trust" BRANTEL_HELPER_SOCKET="$sock" run live
  bundled="$(sed -n 's:.*<key>CFBundleVersion</key>[^<]*<string>\([^<]*\)</string>.*:\1:p' \
    "$bundle/Contents/Library/LaunchServices/com.brantel.helper.plist" | head -n 1)"
  [ -n "$bundled" ] || bundled="$(tr -d '\n' < "$bundle/Contents/Library/LaunchServices/com.brantel.helper.plist" |
    sed -n 's:.*<key>CFBundleVersion</key>[[:space:]]*<string>\([^<]*\)</string>.*:\1:p')"
  has live "T525-PROBE installed=$bundled bundled=$bundled protocol=5"
  has live "PASS live gate matches the real stamps in product context (T-525)"
  has live "PASS live gate resolves current in lane context against the installed helper (T-525)"
  only_failures live
  summary_holds live
  echo "helper probe with the real helper: ok ($(grep '^T525-PROBE' "$out"))"
else
  echo "helper probe with the real helper: skipped (needs root)"
fi
echo "app self-test: all ok"
