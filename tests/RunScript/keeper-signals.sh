#!/usr/bin/env bash
# scripts/run-daemon.sh, the daemon's keeper, stops the daemon when a signal arrives just as its
# way out begins. When run.sh is killed, the end of the keeper's pipe and the hang-up that sudo
# relays from run.sh's terminal arrive together; a signal that landed as the keeper began to stop
# used to end it before it had asked the daemon to stop, and the daemon ran on.
#
# That moment is held here: the keeper (as root, in a session of its own as under sudo, its
# standard input a pipe held here, with the real daemon) reads its own script from a FIFO that
# this test writes and keeps open, and bash reads such a script byte by byte. So once the pipe has
# ended, the keeper runs to the end of its script and waits there for more; the signal comes (HUP
# to the keeper's process group, as sudo relays a hang-up; TERM to the keeper alone), then the
# script ends and the keeper's way out begins with the signal pending. Checked: the keeper ends,
# having asked the daemon to stop (the daemon's log says so), and then no daemon of the case runs
# and the daemon's folder is gone.
# Usage (as root): keeper-signals.sh PACKETMOOR WAIT_SECONDS
set -euo pipefail
packetmoor=$1
bound=$2
keeper="$(cd "$(dirname "$0")/../.." && pwd)/scripts/run-daemon.sh"

skip() {
  if [ "${CI:-}" = true ]; then
    echo "keeper-signals: cannot run in CI: $*" >&2
    exit 1
  fi
  echo "keeper-signals: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root, as the keeper does"
command -v setsid >/dev/null || skip "setsid is missing"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d -t veltrune-keeper.XXXXXX)
keepers=()  # the keepers started here
sockets=()  # their daemons' sockets

# The daemon on SOCKET, "pid args" (no other daemon has that socket).
daemons() {
  local all
  all=$(ps -e -o pid=,args=)
  grep -F -- "--socket $1 " <<<"$all" || true
}

cleanup() {
  exec 7>&- 8>&- 2>/dev/null || true
  for pid in "${keepers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for socket in "${sockets[@]}"; do
    while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(daemons "$socket")
    rm -rf "$(dirname "$socket")"
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# within CONDITION...: true once the command holds, false after the bound.
within() {
  for _ in $(seq 1 $((bound * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
ready() { grep -q 'packetmoor ready on' "$1" || ! kill -0 "$2" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# True while process PID is blocked in a call on its descriptor for FILE: the keeper reading its
# script (the only call it makes on it).
waits_on() {
  local pid=$1 file=$2 fd link call
  for fd in /proc/"$pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [ "$link" = "$file" ] || continue
    read -r _ call _ <"/proc/$pid/syscall" 2>/dev/null || return 1
    [ "$call" = "$(printf '0x%x' "${fd##*/}")" ] && return 0
  done
  return 1
}

# one SIGNAL TARGET: TARGET is group (the keeper's process group) or keeper (its process alone).
one() {
  local signal=$1 target=$2 dir="$work/$1-$2" keeper_pid socket dest
  echo "== $signal to the $target as the keeper's way out begins"
  mkdir "$dir"
  mkfifo "$dir/pipe" "$dir/script"
  # In the background and not a group leader, so setsid makes the session without a fork: the
  # keeper is $!, and its group is its own.
  setsid bash "$dir/script" "$packetmoor" 0 --log-stderr --shared-settings "$work/settings" \
    <"$dir/pipe" >"$dir/log" 2>&1 &
  keeper_pid=$!
  keepers+=("$keeper_pid")
  exec 8>"$dir/pipe"    # run.sh's end of the pipe
  exec 7>"$dir/script"  # the whole script, and no end to it yet
  cat "$keeper" >&7
  if ! within ready "$dir/log" "$keeper_pid" || ! grep -q 'packetmoor ready on' "$dir/log"; then
    fail "$signal to the $target: the daemon did not come up: $(cat "$dir/log")"
    return
  fi
  socket=$(sed -n 's/^run-daemon: socket //p' "$dir/log")
  sockets+=("$socket")

  exec 8>&-  # the pipe ends, as when run.sh is killed
  if ! within waits_on "$keeper_pid" "$dir/script"; then
    fail "$signal to the $target: the keeper did not reach the end of its script"
    return
  fi
  dest=$keeper_pid
  [ "$target" = group ] && dest=-$keeper_pid
  kill "-$signal" -- "$dest"
  exec 7>&-  # the script ends: the way out begins, the signal pending
  if ! within ended "$keeper_pid"; then
    fail "$signal to the $target: the keeper has not ended"
    return
  fi
  wait "$keeper_pid" 2>/dev/null || true

  grep -q 'packetmoor stopping (signal 15)' "$dir/log" \
    || fail "$signal to the $target: the keeper ended without asking the daemon to stop"
  [ -z "$(daemons "$socket")" ] || fail "$signal to the $target: the daemon runs on: $(daemons "$socket")"
  [ ! -e "$(dirname "$socket")" ] || fail "$signal to the $target: the daemon's folder is left"
}

one HUP group
one TERM keeper

if [ "$failures" -gt 0 ]; then
  echo "keeper-signals: $failures failures" >&2
  exit 1
fi
echo "keeper-signals: all cases passed"
