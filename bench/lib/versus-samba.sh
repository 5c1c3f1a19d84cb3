# smbclient sessions against brantel-daemon ("ours") and Samba's smbd ("samba") in the same run,
# timed. Source after tests/peer/lib/daemon.sh and bench/lib/samba.sh; the script defines `fail`.
#
#   versus_samba_ready WORK   once both servers run (start_daemon, samba_start): notes their ports
#                             and writes the daemon's authentication file in WORK
#   client SERVER COMMAND     one smbclient session against "ours" or "samba"
#   timed SERVER COMMAND      the same, printing its wall-clock seconds (connection included)
#   median                    the median of the numbers on standard input (spaces or lines)
#   ratio A B                 A / B with two decimals

versus_samba_ready() {
  versus_work="$1"
  ours_port="$SMB_PORT"
  samba_port="$SAMBA_PORT"
  # Passwords reach smbclient through authentication files (mode 0600), never on a command line.
  (umask 077; printf 'username = %s\npassword = %s\n' "$SMB_USER" "$SMB_PASSWORD" > "$versus_work/ours.auth")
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
