#!/usr/bin/env bash
# Runs packetmoor for scripts/run.sh, as root (run.sh starts this through sudo when a desktop user
# runs it), until this script's standard input ends: run.sh holds the other end of that pipe, so
# the daemon stops when run.sh ends, however it ends (its own cleanup, Ctrl-C, the terminal
# closing, a kill, even SIGKILL), with no sudo needed at that moment.
#
# The daemon's socket and state (the saved profile holds the login token and the relay key) are
# in a folder of root's own, made here and removed on the way out. With a user id other than 0 the
# socket is given to that user alone (packetmoor --allow-user: owner that user, mode 0600); the
# folder lets others pass through but not list or change it, and the daemon checks every peer.
# Prints "run-daemon: socket PATH" first; the daemon's own lines follow ("packetmoor ready on PATH").
#
# Usage (as root): run-daemon.sh PACKETMOOR UID [packetmoor options...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "run-daemon: packetmoor needs root" >&2
  exit 1
fi
daemon=$1
user=$2
shift 2
umask 077
# /tmp itself: sudo's reset environment has no TMPDIR, and a root shell's may name any folder.
dir=$(mktemp -d /tmp/veltrune-packetmoor.XXXXXX)
chmod 711 "$dir"
pid=""
reader=""
# Set once the way out has begun; a signal after that changes nothing. An exit run from a trap
# while finish runs would end bash at once, before finish stopped the daemon: when run.sh is
# killed, the end of its pipe and the hang-up that sudo relays from run.sh's terminal arrive
# together, and the hang-up may land just as finish begins.
leaving=""
finish() {
  leaving=1
  # Ignored from here on, so that they end none of the commands below (sleep) either.
  trap '' INT TERM HUP
  if [ -n "$reader" ]; then kill "$reader" 2>/dev/null || true; fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    # It takes the tunnel down and closes its socket; one that hangs is killed after 10 s.
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$dir"
}
# A signal ends the script, and so runs finish, unless the way out has begun.
leave() {
  [ -z "$leaving" ] || return 0
  leaving=1
  exit "$1"
}
trap finish EXIT
trap 'leave 130' INT
trap 'leave 143' TERM HUP

options=(--socket "$dir/control.sock" --state-dir "$dir/state")
[ "$user" = 0 ] || options+=(--allow-user "$user")
echo "run-daemon: socket $dir/control.sock"
"$daemon" "${options[@]}" "$@" </dev/null &
pid=$!
# Whichever comes first: the end of run.sh's pipe, or the daemon ending by itself. (An
# asynchronous command reads /dev/null unless told otherwise.)
cat >/dev/null <&0 &
reader=$!
wait -n "$pid" "$reader" || true
# The way out: finish runs as the script ends.
leaving=1
