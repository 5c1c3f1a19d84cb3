# Sourced by the peer scripts: what cannot run on this machine is said and counted as skipped,
# never as passed.
#
#   skip_script REASON...      the whole script cannot run here: prints "SKIP: REASON" and ends
#                              the script with status 77, which scripts/test counts as skipped
#   skip_part NAME REASON...   one part of the script cannot run here: prints
#                              "NAME: skipped (REASON)" and notes it for scripts/test's list
#   account_folder ACCOUNT     a new folder of the script's own under /var/tmp, closed to every
#                              account but root and ACCOUNT, which may pass through it and write
#                              in it (an access list entry); prints its path. Fails, with the
#                              reason on standard error, where the access list cannot be set.

skip_script() {
  echo "SKIP: $*"
  exit 77
}

skip_part() {
  local name="$1"
  shift
  echo "$name: skipped ($*)"
  if [ -n "${BRANTEL_PEER_SKIPPED_PARTS:-}" ]; then
    printf '%s: %s (%s)\n' "$(basename "${BASH_SOURCE[-1]}" .sh)" "$name" "$*" \
      >>"$BRANTEL_PEER_SKIPPED_PARTS"
  fi
}

account_folder() {
  local account="$1" folder
  command -v setfacl >/dev/null 2>&1 || { echo "setfacl is not installed (scripts/setup)" >&2; return 1; }
  folder="$(mktemp -d /var/tmp/brantel-peer-account.XXXXXX)" || return 1
  chmod 0700 "$folder"
  if ! setfacl -m "u:$account:wx" "$folder" 2>/dev/null; then
    rm -rf "$folder"
    echo "/var/tmp keeps no access lists" >&2
    return 1
  fi
  # Every folder above it must let the account through.
  if ! runuser -u "$account" -- test -x "$folder"; then
    rm -rf "$folder"
    echo "$account cannot reach /var/tmp" >&2
    return 1
  fi
  echo "$folder"
}
