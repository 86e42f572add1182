# Shared by the install, package and completion tests: a scratch directory
# removed at exit, and checks that name what failed.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tesk-install-test.XXXXXX")
trap 'if [ -n "${TESK_E2E_KEEP:-}" ]; then echo "kept $scratch" >&2; else rm -rf "$scratch"; fi' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
}

expect_file() {
  [ -f "$1" ] || fail "$1 is missing"
}

mode_of() { stat -c %a "$1"; }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# A clean environment for running an installed tesk, as a user's shell would
# have it, without the test's own variables.
run_clean() {
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$scratch/home" TERM=dumb "$@"
}
