# smbclient sessions against brantel-daemon ("ours") and Samba's smbd ("samba") in the same run,
# timed. Source after tests/peer/lib/daemon.sh and bench/lib/samba.sh; the script defines `fail`.
#
#   versus_samba_start NAME [VAR=VALUE...]
#                             a private folder for the run (`work`, under NAME; removed at exit,
#                             both servers stopped then), Samba and brantel-daemon (local-only, its
#                             environment given the VAR=VALUEs; its data root `work`/ours) started
#                             on free 127.0.0.1 ports, and the daemon's authentication file
#   client SERVER COMMAND     one smbclient session against "ours" or "samba"
#   timed SERVER COMMAND      the same, printing its wall-clock seconds (connection included)
#   median                    the median of the numbers on standard input (spaces or lines)
#   ratio A B                 A / B with two decimals

versus_samba_start() {
  local name="$1"
  shift
  # Where a daemon running as root accepts its data root (not below /var/tmp).
  work="$(peer_work_dir "$name")"
  chmod 0711 "$work"
  trap versus_samba_cleanup EXIT
  trap 'exit 130' INT TERM
  samba_start "$work" || fail "Samba did not start"
  start_daemon "$work/ours" "$@" >"$work/daemon.out" 2>&1 \
    || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
  versus_work="$work"
  ours_port="$SMB_PORT"
  samba_port="$SAMBA_PORT"
  # Passwords reach smbclient through authentication files (mode 0600), never on a command line.
  (umask 077; printf 'username = %s\npassword = %s\n' "$SMB_USER" "$SMB_PASSWORD" > "$versus_work/ours.auth")
}

versus_samba_cleanup() {
  set +e
  trap '' INT TERM
  samba_stop
  stop_daemon >/dev/null 2>&1
  rm -rf "$work"
}

client() {
  local port share auth
  case "$1" in
    ours) port="$ours_port"; share=BrantelTM; auth="$versus_work/ours.auth" ;;
    samba) port="$samba_port"; share=bench; auth="$SAMBA_AUTH" ;;
  esac
  /usr/bin/smbclient "//127.0.0.1/$share" -p "$port" -m SMB3_11 \
    --option='client min protocol=SMB3_11' --option='client signing=required' \
    -A "$auth" -c "$2"
}

timed() {
  local start end out
  start="$(date +%s.%N)"
  out="$(client "$1" "$2" 2>&1)" || fail "smbclient against $1 failed ($2): $out"
  end="$(date +%s.%N)"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
