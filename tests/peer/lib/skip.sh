# Sourced by the peer scripts: what cannot run on this machine is said and counted as skipped,
# never as passed.
#
#   skip_script REASON...      the whole script cannot run here: prints "SKIP: REASON" and ends
#                              the script with status 77, which scripts/test counts as skipped
#   skip_part NAME REASON...   one part of the script cannot run here: prints
#                              "NAME: skipped (REASON)" and notes it for scripts/test's list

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
