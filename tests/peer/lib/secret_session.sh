# Helpers for peer tests that need a Secret Service: a private D-Bus session bus (it listens in the
# work folder and starts no service on demand) and gnome-keyring unlocked inside it. Source this
# file; it defines secret_bus_config and secret_session, and with_keyring.sh beside it runs a
# command with gnome-keyring up.

# secret_bus_config WORK: writes WORK/bus.conf for a bus listening in WORK/bus.
secret_bus_config() {
  local work="$1"
  mkdir -p -m 0700 "$work/bus"
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

# secret_session WORK HOME [VAR=VALUE...] -- COMMAND...: runs COMMAND on the bus of WORK with a
# clean environment, HOME and the XDG folders under HOME, BRANTEL_BUILD_DIR and the given VARs.
secret_session() {
  local work="$1" home="$2"; shift 2
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mkdir -p -m 0700 "$home" "$home/run"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    BRANTEL_BUILD_DIR="$BRANTEL_BUILD_DIR" "${vars[@]}" \
    /usr/bin/dbus-run-session --config-file="$work/bus.conf" -- "$@"
}
