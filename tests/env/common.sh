# shellcheck shell=bash disable=SC2034
# Settings shared by tests/env/start and tests/env/stop. Sourced, not run.

# The account the tests log in as. Its password also answers sudo.
TEST_USER=teskuser
TEST_PASSWORD=tesk-test-pw
# gnome-keyring only unlocks without a prompt when its password is not empty.
KEYRING_PASSWORD=tesk-keyring-pw
SUDOERS_FILE=/etc/sudoers.d/tesk-test

env_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$env_dir/../.." && pwd)

# One state directory per checkout, so two clones on one machine keep apart.
# It lives under /run rather than /tmp: sshd refuses an authorized-keys file
# below a world-writable directory, and the D-Bus socket path must stay short.
# TESK_TEST_ENV_DIR runs a second set of peers beside the usual one; its
# exports are then kept only in $TESK_TEST_ENV_DIR/env (and printed).
if [ -n "${TESK_TEST_ENV_DIR:-}" ]; then
  state_dir=$TESK_TEST_ENV_DIR
  env_file=$state_dir/env
else
  state_dir=/run/tesk-env-$(printf '%s' "$repo_root" | sha256sum | cut -c1-10)
  env_file=$env_dir/current.env
fi

say() { printf 'tests/env: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

require_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (it creates the test user and starts sshd)"
}

# Prints the pid recorded in $state_dir/<name>.pid when that process is still
# alive and its command line contains <marker>, so a reused pid is never taken
# for ours.
live_pid() {
  local name=$1 marker=$2 pid
  [ -f "$state_dir/$name.pid" ] || return 1
  pid=$(tr -dc '0-9' < "$state_dir/$name.pid")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF -- "$marker" || return 1
  printf '%s\n' "$pid"
}

# Ends one recorded process: TERM, a few seconds' grace, then KILL.
end_process() {
  local name=$1 marker=$2 pid i
  pid=$(live_pid "$name" "$marker") || { rm -f "$state_dir/$name.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$state_dir/$name.pid"
}

stop_peers() {
  [ -d "$state_dir" ] || return 0
  end_process sshd "$state_dir/sshd_config"
  end_process keyring gnome-keyring-daemon
  end_process dbus "$state_dir/dbus"
}
