# Samba's smbd as the peer of a bench: a private configuration with one share, signing mandatory,
# SMB 3.1.1 only, on a free 127.0.0.1 port, serving a real Unix user of this run's own (added with
# useradd and smbpasswd). Source after tests/peer/lib/daemon.sh; needs root.
#
#   samba_start WORK   sets SAMBA_PORT, SAMBA_SHARE (the served folder) and SAMBA_AUTH (an
#                      smbclient authentication file, mode 0600); the share is named "bench"
#   samba_stop         stops smbd and removes the user (call it from the script's EXIT trap)

SAMBA_PID=""
samba_user=""

samba_start() {
  local work="$1" tool
  for tool in /usr/sbin/smbd /usr/bin/smbpasswd /usr/bin/smbclient /usr/sbin/useradd /usr/sbin/userdel; do
    [ -x "$tool" ] || { echo "$tool is missing (scripts/setup installs it)" >&2; return 2; }
  done
  local state="$work/samba-state"
  mkdir -p "$state"/{private,lock,state,cache,pid,ncalrpc,usershares}
  chmod 0700 "$state"
  SAMBA_SHARE="$work/samba-share"
  mkdir -p "$SAMBA_SHARE"
  SAMBA_PORT="$(free_port)"
  local conf="$state/smb.conf" user="brantelbench$$"
  cat > "$conf" <<CONF
[global]
  server role = standalone server
  workgroup = BRANTELBENCH
  netbios name = BRANTELBENCH
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $SAMBA_PORT
  disable netbios = yes
  server min protocol = SMB3_11
  server signing = mandatory
  passdb backend = tdbsam:$state/private/passdb.tdb
  private dir = $state/private
  lock directory = $state/lock
  state directory = $state/state
  cache directory = $state/cache
  pid directory = $state/pid
  ncalrpc dir = $state/ncalrpc
  usershare path = $state/usershares
  usershare max shares = 0
  log file = $state/log.smbd
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes

[bench]
  path = $SAMBA_SHARE
  read only = no
  valid users = $user
CONF

  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  samba_user="$user"
  chown "$user:" "$SAMBA_SHARE"
  local password
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  printf '%s\n%s\n' "$password" "$password" \
    | smbpasswd -c "$conf" -a -s "$user" >"$state/smbpasswd.out" 2>&1 \
    || { cat "$state/smbpasswd.out" >&2; echo "smbpasswd could not add $user" >&2; return 1; }
  (umask 077; printf 'username = %s\npassword = %s\ndomain = BRANTELBENCH\n' "$user" "$password" > "$work/samba.auth")
  SAMBA_AUTH="$work/samba.auth"

  # smbd signals its whole process group when it stops; setsid gives it a group of its own (same
  # pid, as a background child is no group leader) so that signal never reaches the script.
  setsid /usr/sbin/smbd -F --no-process-group -s "$conf" >"$state/smbd.out" 2>&1 &
  SAMBA_PID=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$SAMBA_PORT") 2>/dev/null; then return 0; fi
    kill -0 "$SAMBA_PID" 2>/dev/null || { cat "$state/smbd.out" >&2; echo "smbd exited early" >&2; return 1; }
    sleep 0.1
  done
  echo "smbd did not start listening" >&2
  return 1
}

samba_stop() {
  if [ -n "$SAMBA_PID" ]; then
    kill -TERM "$SAMBA_PID" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$SAMBA_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SAMBA_PID" 2>/dev/null
    wait "$SAMBA_PID" 2>/dev/null
    SAMBA_PID=""
  fi
  if [ -n "$samba_user" ]; then
    userdel "$samba_user" 2>/dev/null
    samba_user=""
  fi
  return 0
}
