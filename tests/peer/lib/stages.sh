# Sourced by the peer scripts (through daemon.sh) that run a GoogleTest binary one stage at a
# time. Each stage's tests skip themselves outside their own stage, so a run in which every test
# skipped (a stage name that matches no test, on either side) ends with status 0 all the same:
# the status alone proves nothing.
#
#   stage_passed OUT N   0 when the run that wrote OUT passed exactly N tests and failed none;
#                        otherwise prints OUT and what it passed, and returns 1

stage_passed() {
  if grep -qxE "\[  PASSED  \] $2 tests?\." "$1" && ! grep -q '^\[  FAILED  \]' "$1"; then
    return 0
  fi
  cat "$1"
  echo "$(basename "$1"): $(grep -oE '^\[  PASSED  \] [0-9]+' "$1" | grep -oE '[0-9]+$' || echo 0) tests passed, not $2"
  return 1
}
