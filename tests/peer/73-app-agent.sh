#!/usr/bin/env bash
# The agent interfaces against the real application and daemon, everything on 127.0.0.1: the
# S3 test server holds bucket brantel-tm, the supervised daemon mounts it (first fixed by its
# environment, later stored through the control interface), and the application runs under Xvfb
# with a tray host and a session bus, with a scratch state folder. Covered: the command line's
# own errors, help and version; starting the application (not with --no-launch, once for two
# concurrent calls, not without a display); the socket's path rules and its mode; status,
# budgets, verification, the surfaces and removal through the socket; another account refused;
# the MCP server with a real client and with raw lines. Screenshots go to build/screenshots/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
source "$here/lib/root_scratch.sh"
if [ -z "${BRANTEL_UNDER_XVFB:-}" ]; then
  export BRANTEL_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$(readlink -f "$BRANTEL_BUILD_DIR/app/brantel")"
sdk="$BRANTEL_BUILD_DIR/mcp-client/node_modules/@modelcontextprotocol/sdk"
[ -f "$sdk/package.json" ] || { echo "FAIL: @modelcontextprotocol/sdk is missing (run scripts/setup)"; exit 1; }
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-agent)"
tray_pid="" app_pid="" other="" mock_pid=""
# Every application this script started (directly or through the command line), by process id.
started_apps() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$brantel" ] || continue
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qx "XDG_DATA_HOME=$work/data" && echo "${p#/proc/}"
  done
  return 0
}
# apps_with VAR=VALUE: those of them whose environment holds that variable.
apps_with() {
  local p
  for p in $(started_apps); do
    tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "$1" && echo "$p"
  done
  return 0
}
stop_apps() { local p; for p in "$@"; do stop_app_pid "$p"; done; }
stop_app_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
}
cleanup_more() {
  stop_apps $(started_apps)
  stop_pid "$tray_pid"
  stop_pid "$mock_pid"
  [ -z "$other" ] || rm -rf "$other"
}
app_peer_traps "$work"
fail() { cp "$work/daemon.log" /tmp/agent-peer-daemon.log 2>/dev/null; echo "FAIL: $*"; [ -f "$work/app.out" ] && tail -n 20 "$work/app.out" "$work/app.err"; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export APP_STORE="$work/store"
install -d -m 0700 "$APP_STORE" && : > "$APP_STORE/welcome-dismissed"
unset APP_AGENT_SOCKET BRANTEL_DEBUG BRANTEL_LANE_RUN LC_ALL LC_MESSAGES LANGUAGE
# The texts this script reads are the English ones, whatever the caller speaks.
export LANG=en_US.UTF-8

# ---- The command line's own errors, help and version: nothing is sent, nothing starts ----
# expect STATUS OUT ERR -- ARGS: one run's exit status, standard output and standard error.
expect() {
  local status="$1" out="$2" err="$3"; shift 4
  local got=0
  "$brantel" "$@" >"$work/o" 2>"$work/e" || got=$?
  [ "$got" = "$status" ] || fail "brantel $* exited $got, not $status: $(cat "$work/o" "$work/e")"
  [ "$(cat "$work/o")" = "$out" ] || fail "brantel $* printed: $(cat "$work/o")"
  [ "$(cat "$work/e")" = "$err" ] || fail "brantel $* said: $(cat "$work/e")"
}
ex="brantel budget set brantel-tm --gb 200 --json"
# (An unknown command names its first two words as given, so those rows carry no --no-launch.)
while IFS='|' read -r words message; do
  case "$message" in unknown*) quiet="" ;; *) quiet="--no-launch" ;; esac
  # shellcheck disable=SC2086
  expect 2 "" "brantel: $message" -- $words $quiet
  # shellcheck disable=SC2086
  expect 2 "{\"error\":{\"code\":\"usage\",\"message\":$(printf '%s' "$message" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')},\"ok\":false}" "" -- $words $quiet --json
done <<TABLE
budget|unknown command "budget". Run \`brantel help\`
budget x y|unknown command "budget x". Run \`brantel help\`
verify brantel-tm --yes|verify has no option --yes. Run \`brantel verify --help\`
budget set brantel-tm --gb|--gb needs a value
budget set brantel-tm|missing --gb. Example: $ex
budget set --gb 5|missing <bucket>. Example: $ex
budget get a b|unexpected "b". Run \`brantel budget get --help\`
TABLE
expect 0 "$("$brantel" help "budget" "get")" "" -- budget get brantel-tm -h --no-launch
expect 0 "$("$brantel" help "budget" "get")" "" -- budget get --help
expect 0 "Set a destination's storage budget.

  brantel budget set <bucket> --gb <integer>

  bucket        the destination's bucket
  --gb          the storage budget in whole GB; 0 removes the budget

Example: brantel budget set brantel-tm --gb 200 --json" "" -- help budget set
"$brantel" help >"$work/help" || fail "help"
head -1 "$work/help" | grep -qx "brantel: drive the app from the shell. Every command takes --json." || fail "general help"
grep -qx "  destination remove  Remove a destination from the daemon." "$work/help" || fail "help lines"
tail -1 "$work/help" | grep -qx "Exit codes: 0 ok, 1 error, 2 usage, 3 not found, 4 app not running." || fail "help end"
"$brantel" help --json whatever words | python3 -c 'import json,sys; d=json.load(sys.stdin); assert len(d["commands"])==7' \
  || fail "help --json"
expect 0 "brantel 1.0" "" -- version
expect 0 '{"version":"1.0"}' "" -- --version --json
expect 4 "" "brantel: Brantel is not running. Open it, or leave out --no-launch" -- status --no-launch
[ -z "$(started_apps)" ] || fail "an application was started"
[ ! -e "$APP_STORE.sock" ] || fail "a socket appeared"
echo "command line errors, help, version: ok"

# ---- Socket paths that the address cannot hold fail at once and start nothing ----
long="$work/$(printf 'x%.0s' $(seq 1 $((104 - ${#work} - 1))))"
[ "${#long}" = 104 ] || fail "the long path has ${#long} bytes"
APP_AGENT_SOCKET="$long" expect 1 "" "brantel: socket path is too long (over 103 bytes): $long. Set APP_AGENT_SOCKET to a shorter path" -- status
wide="/tmp/$(printf '\xe2\x82\xac%.0s' $(seq 1 35))"  # 40 characters, 110 bytes
APP_AGENT_SOCKET="$wide" expect 1 "" "brantel: socket path is too long (over 103 bytes): $wide. Set APP_AGENT_SOCKET to a shorter path" -- status
# No graphical session: the start fails at once with the reason.
env -u DISPLAY -u WAYLAND_DISPLAY "$brantel" status >"$work/o" 2>"$work/e" && fail "started without a display"
grep -qx "brantel: could not start Brantel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)" "$work/e" \
  || fail "no display: $(cat "$work/e")"
[ -z "$(started_apps)" ] || fail "an application was started"
echo "socket path limits, no display: ok"

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
tray_pid=$!
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

# ---- Starting: the default path rule, two concurrent calls leave one application ----
(
  unset APP_STORE
  export BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)"
  "$brantel" status --json >"$work/c1" 2>&1 & a=$!
  "$brantel" status --json >"$work/c2" 2>&1 & b=$!
  wait $a || { cat "$work/c1"; exit 1; }
  wait $b || { cat "$work/c2"; exit 1; }
) || fail "the concurrent calls failed"
grep -q '"running":true' "$work/c1" && grep -q '"running":true' "$work/c2" || fail "the concurrent calls: $(cat "$work/c1" "$work/c2")"
[ -S "$XDG_DATA_HOME/Brantel/agent.sock" ] || fail "no socket in the state folder"
[ "$(stat -c %a "$XDG_DATA_HOME/Brantel")" = 700 ] || fail "the state folder is not private"
defaults="$(started_apps)"
[ "$(echo "$defaults" | wc -w)" = 1 ] || fail "the concurrent calls left $(echo "$defaults" | wc -w) applications"
stop_apps $defaults
# A path of exactly 103 bytes works (the started application listens there).
p103="$work/$(printf 'y%.0s' $(seq 1 $((103 - ${#work} - 1))))"
[ "${#p103}" = 103 ] || fail "the 103-byte path has ${#p103} bytes"
APP_STORE="$work/s103" APP_AGENT_SOCKET="$p103" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)" \
  "$brantel" status --json >"$work/o" 2>&1 || fail "the 103-byte socket: $(cat "$work/o")"
[ -S "$p103" ] || fail "no socket at the 103-byte path"
stop_apps $(apps_with "APP_STORE=$work/s103")
echo "starting, default path, 103 bytes: ok"

# ---- The daemon with the bucket fixed by its environment ----
start_s3rver "$work/s3" 0 brantel-tm || fail "the S3 server did not start"
root="$work/root"
control_port="$(free_port)"
supervised_daemon_commands "$root"
bucket_env=(BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-tm
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY")
start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" "${bucket_env[@]}" \
  >"$work/daemon.log" 2>&1 || fail "daemon did not start"
export BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_DATA_ROOT="$root"
control() {
  local method="$1" route="$2"; shift 2
  curl -sS -X "$method" -H "X-Brantel-Token: $(cat "$root/control-token")" "$@" "http://127.0.0.1:$control_port$route"
}
for _ in $(seq 1 100); do control GET /health >/dev/null 2>&1 && break; sleep 0.1; done
daemon_version="$(control GET /status | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')"

# ---- The application, started here; its socket beside the state folder ----
umask 0022
# The desktop's appearance, light at first; the pictures are taken dark too.
start_portal '{"color_scheme": 2}'
BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 1 100); do [ -S "$APP_STORE.sock" ] && break; sleep 0.1; done
[ -S "$APP_STORE.sock" ] || fail "the application does not listen on \$APP_STORE.sock"
[ "$(stat -c %a "$APP_STORE.sock")" = 600 ] || fail "the socket's mode is $(stat -c %a "$APP_STORE.sock")"
# A client that sends nothing is answered once the 30-second receive time-out has passed (it
# waits in the background while the rest goes on).
python3 - "$APP_STORE.sock" >"$work/silent" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(60)
start = time.monotonic()
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print("%.0f %s" % (time.monotonic() - start, data.decode().strip()))
PY
silent_pid=$!
b() { "$brantel" "$@"; }
b open popover --json >"$work/o" || fail "open popover: $(cat "$work/o")"
[ "$(cat "$work/o")" = '{"surface":"popover"}' ] || fail "open popover answered $(cat "$work/o")"
for _ in $(seq 1 50); do grep -q "POPOVER shown" "$work/app.out" && break; sleep 0.1; done
grep -q "POPOVER shown" "$work/app.out" || fail "the popover did not show"
sleep 0.5; import -window root "$shots/agent-open-popover.png"
distinct_shot "$shots/agent-open-popover.png"
dark_twin agent-open-popover "$(popover_window)"
# The status once the model has read the daemon.
for _ in $(seq 1 100); do
  b status --json >"$work/status" 2>&1 || true
  grep -q '"daemon":true' "$work/status" && grep -q '"destinations":1' "$work/status" && break
  sleep 0.2
done
python3 - "$work/status" "$daemon_version" <<'PY' || fail "status: $(cat "$work/status")"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["running"] is True and s["daemon"] is True and s["destinations"] == 1, s
assert s["version"] == sys.argv[2], s
assert sorted(s) == ["daemon", "destinations", "phase", "running", "version"], s
PY
b status >"$work/o" || fail "status"
grep -Eqx "daemon: yes  destinations: 1  phase: .+  running: yes  version: $daemon_version" "$work/o" \
  || fail "the status line: $(cat "$work/o")"
echo "status: ok ($(cat "$work/o"))"

# ---- Budgets ----
expect 0 '{"bucket":"brantel-tm","budgetGb":200,"lifted":false}' "" -- budget set brantel-tm --gb 200 --json
control GET /destinations | grep -q '"quota_bytes":214748364800' || fail "the daemon holds $(control GET /destinations)"
b budget get brantel-tm --json | grep -q '"budgetGb":214.7483648' || fail "budget get"
expect 0 '{"bucket":"brantel-tm","lifted":true}' "" -- budget set brantel-tm --gb 0 --json
control GET /destinations | grep -q '"quota_bytes":[0-9]' && fail "the budget stayed: $(control GET /destinations)"
expect 2 "" 'brantel: --gb must be at most 8589934591, not "8589934592"' -- budget set brantel-tm --gb 8589934592
echo "budgets: ok"

# ---- Verification, with the bucket there and away ----
b verify brantel-tm --json >"$work/o" || fail "verify: $(cat "$work/o")"
python3 -c 'import json,re,sys; v=json.load(open(sys.argv[1])); assert v["verified"] is True and re.fullmatch(r"Durable\. The bucket answered in \d+ ms\.", v["detail"]), v' "$work/o" \
  || fail "verify answered $(cat "$work/o")"
stop_pid "$S3PID"; S3PID=""
b verify brantel-tm --json >"$work/o" || fail "verify with the bucket away exited non-zero: $(cat "$work/o")"
python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); assert v["verified"] is False and v["detail"] and not v["detail"].startswith("Durable."), v' "$work/o" \
  || fail "verify with the bucket away answered $(cat "$work/o")"
echo "verify away: $(cat "$work/o")"
start_s3rver "$work/s3" "$S3PORT" brantel-tm || fail "the S3 server did not start again"
echo "verify: ok"

# ---- Removal of the destination fixed by the environment: a dry run, then refused ----
b destination remove brantel-tm --json >"$work/o" || fail "dry run: $(cat "$work/o")"
python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); assert v["removed"] is False and v["wouldRemove"]["bucket"]=="brantel-tm" and v["hint"]=="add --yes to remove it", v' "$work/o" \
  || fail "the dry run answered $(cat "$work/o")"
got=0; b destination remove brantel-tm --yes >"$work/o" 2>"$work/e" || got=$?
[ "$got" = 1 ] || fail "removing the fixed destination exited $got: $(cat "$work/o" "$work/e")"
echo "refused: $(cat "$work/e")"
control GET /destinations | grep -q '"bucket":"brantel-tm"' || fail "the fixed destination went"
b destinations list | grep -q "^bucket: brantel-tm  provider: " || fail "destinations list"
echo "removal refused: ok"

# ---- The surfaces ----
expect 2 "" 'brantel: no surface "Settings". Surfaces: popover, settings, connect, time-machine' -- open Settings
b open settings >"$work/o" || fail "open settings: $(cat "$work/o")"
settings=""
for _ in $(seq 1 50); do
  for w in $(xdotool search --onlyvisible --pid "$app_pid" --name "Settings" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    # Not the popover (340 wide) nor a menu: a window of its own.
    [ "$WIDTH" -gt 400 ] && [ "$HEIGHT" -gt 200 ] && { settings="$w"; break; }
  done
  [ -n "$settings" ] && break
  sleep 0.1
done
if [ -n "$settings" ]; then
  # The window settles at its content's size (the pane's page, measured after it shows) before
  # the picture; opened by the agent it is as wide as from the menu.
  last=""
  for _ in $(seq 1 30); do
    sleep 0.2
    now="$(xdotool getwindowgeometry --shell "$settings" | grep -E '^(WIDTH|HEIGHT)=' | tr '\n' ' ')"
    [ "$now" = "$last" ] && break
    last="$now"
  done
  eval "$(xdotool getwindowgeometry --shell "$settings")"
  [ "$WIDTH" -eq 1115 ] || fail "the settings window opened by the agent is $WIDTH wide, not 1115"
  sleep 0.3; import -window root "$shots/agent-open-settings.png"
  distinct_shot "$shots/agent-open-settings.png"
  dark_twin agent-open-settings "$settings"
  echo "open settings: the window \"$(xdotool getwindowname "$settings")\" is visible"
else
  grep -q "SURFACE settings" "$work/app.out" || fail "open settings did not reach the opener"
  echo "open settings: the opener was called ($(grep "SURFACE settings" "$work/app.out" | tail -1)); no Settings window in this build"
fi
got=0; b open time-machine 2>"$work/e" || got=$?
[ "$got" = 1 ] && grep -q "Time Machine settings are not available on this system" "$work/e" || fail "open time-machine: $got $(cat "$work/e")"
# The person at the screen is told too.
for _ in $(seq 1 50); do grep -qF "ALERT: Time Machine Settings aren't available on this system." "$work/app.out" && break; sleep 0.1; done
grep -qF "ALERT: Time Machine Settings aren't available on this system." "$work/app.out" || fail "open time-machine showed nothing"
echo "open time-machine: refused, and an alert says so"
echo "surfaces: ok"

# ---- Another account is refused (root only) ----
# That account runs a copy of the command line from a scratch folder of root's that it can reach
# (the build tree may lie where it cannot), and may pass through the work folder to the socket.
if [ "$(id -u)" != 0 ]; then
  skip_part "another account" "needs root to act as another account"
else
  other="$(root_scratch brantel-peer-agent)" || fail "no scratch folder for another account"
  install -m 0755 "$brantel" "$other/brantel"
  chmod 0711 "$work"
  got=0; runuser -u nobody -- env APP_AGENT_SOCKET="$APP_STORE.sock" "$other/brantel" status --no-launch >"$work/o" 2>&1 || got=$?
  chmod 0700 "$work"
  rm -rf "$other"; other=""
  [ "$got" = 4 ] || fail "another account got an answer ($got): $(cat "$work/o")"
  echo "another account: refused"
fi

wait "$silent_pid" || fail "the silent client: $(cat "$work/silent")"
read -r waited answer < "$work/silent"
[ "$waited" -ge 29 ] && [ "$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["error"]["code"])')" = invalid ] \
  || fail "the silent client got \"$answer\" after $waited s"
echo "a silent client: answered after $waited s"

# ---- The MCP server: raw lines, then a real client ----
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' '' 'not json' \
  '{"jsonrpc":"2.0","id":7,"method":"resources/list"}' '{"jsonrpc":"2.0","id":"a","method":"ping"}' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":5}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status"}}' \
  | "$brantel" mcp >"$work/mcp.out" 2>"$work/mcp.err" || fail "mcp exited non-zero"
python3 - "$work/mcp.out" <<'PY' || fail "raw MCP lines: $(cat "$work/mcp.out")"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
msgs = [json.loads(l) for l in lines]
assert all(m["jsonrpc"] == "2.0" for m in msgs) and len(msgs) == 4, lines
assert lines[0] == '{"error":{"code":-32601,"message":"unknown method resources/list"},"id":7,"jsonrpc":"2.0"}', lines[0]
assert lines[1] == '{"id":"a","jsonrpc":"2.0","result":{}}', lines[1]
assert msgs[2]["result"]["protocolVersion"] == "2025-06-18", msgs[2]
status = json.loads(msgs[3]["result"]["content"][0]["text"])
assert msgs[3]["result"]["isError"] is False and status["running"] is True, msgs[3]
PY
echo "mcp raw lines: ok"
BRANTEL="$brantel" MCP_SDK="$sdk" node "$here/lib/mcp_client.mjs" running >"$work/mcp.log" 2>&1 \
  || fail "the MCP client: $(cat "$work/mcp.log")"
cat "$work/mcp.log"

# ---- The phase follows the stopped daemon ----
b open popover >/dev/null || fail "open popover"
before="$(b status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["phase"])')"
bash -c "$DAEMON_STOP_COMMAND"
changed=""
for _ in $(seq 1 75); do
  now="$(b status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["phase"])')"
  [ "$now" != "$before" ] && { changed="$now"; break; }
  sleep 0.2
done
[ -n "$changed" ] || fail "the phase stayed \"$before\" with the daemon stopped"
echo "phase: \"$before\" became \"$changed\" with the daemon stopped"

# ---- A destination stored through the control interface is removed ----
stop_daemon
rm -f "$root/.hold"
start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" >>"$work/daemon.log" 2>&1 \
  || fail "daemon did not start again"
for _ in $(seq 1 100); do control GET /health >/dev/null 2>&1 && break; sleep 0.1; done
( umask 077
  printf '{"id":"brantel-tm","provider":"other","endpoint":"http://127.0.0.1:%s","bucket":"brantel-tm","prefix":"tm"}' "$S3PORT" > "$work/spec.json"
  printf '{"access_key_id":"%s","secret_access_key":"%s"}' "$S3RVER_ACCESS_KEY" "$S3RVER_SECRET_KEY" > "$work/keys.json" )
control PUT /destinations/brantel-tm --data-binary @"$work/spec.json" >/dev/null || fail "storing the destination"
control PUT /destinations/brantel-tm/credentials --data-binary @"$work/keys.json" >/dev/null || fail "storing its keys"
rm -f "$work/keys.json"
for _ in $(seq 1 150); do
  control GET /status 2>/dev/null | grep -q '"r2_backing":true' && break; sleep 0.2
done
b open popover >/dev/null
for _ in $(seq 1 100); do b destinations list >"$work/o" 2>&1 && grep -q "^bucket: brantel-tm  provider: other" "$work/o" && break; sleep 0.2; done
grep -q "^bucket: brantel-tm  provider: other" "$work/o" || fail "the application did not list the stored destination: $(cat "$work/o")"
b destination remove brantel-tm --yes --json >"$work/o" 2>&1 || fail "removing the stored destination: $(cat "$work/o")"
python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); assert v["removed"] is True and v["destination"]["bucket"]=="brantel-tm", v' "$work/o" \
  || fail "the removal answered $(cat "$work/o")"
expect 0 "(none)" "" -- destinations list
echo "removal of a stored destination: ok"

# ---- MCP from cold: the first call starts the application, which outlives the client ----
stop_app_pid "$app_pid"; app_pid=""
for _ in $(seq 1 50); do [ -z "$(started_apps)" ] && break; sleep 0.1; done
BRANTEL="$brantel" MCP_SDK="$sdk" node "$here/lib/mcp_client.mjs" cold >"$work/mcp.log" 2>&1 \
  || fail "the MCP client from cold: $(cat "$work/mcp.log")"
cat "$work/mcp.log"
[ -n "$(started_apps)" ] || fail "the started application did not outlive the client"
stop_apps $(started_apps)
echo "agent interfaces: ok"
