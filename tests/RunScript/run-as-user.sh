#!/usr/bin/env bash
# scripts/run.sh as a desktop user (not root), as most people run it. The user may run commands as
# root through sudo without a password (a sudoers entry of this test's own); a second user may not.
# Without a display and at a terminal (a pty from script(1)), run.sh starts the daemon through
# sudo and waits for Ctrl-C. Checked each time: the daemon runs as root, the user's control client
# gets its status, the other user's is refused, the socket is the user's alone and the daemon's log
# the user's; once run.sh has ended (Ctrl-C at the terminal, SIGTERM, SIGKILL) no root process of
# the run is left and the daemon's folder (its saved profile, its socket) is gone. Then a user sudo
# refuses, without a terminal: run.sh says what to do and goes on without the daemon.
#
# It runs a copy of the scripts and the two programs, so the users need no access to the build.
# Usage (as root): run-as-user.sh PACKETMOOR TESTRELAY
set -euo pipefail
packetmoor=$1
testrelay=$2
source=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  if [ "${CI:-}" = true ]; then
    echo "run-as-user: cannot run in CI: $*" >&2
    exit 1
  fi
  echo "run-as-user: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root to add users"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in sudo visudo useradd userdel runuser script setsid python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d -t veltrune-runscript.XXXXXX)
chmod 755 "$work"
tree="$work/tree"
tag="vr$$$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
user="${tag}a"
other="${tag}b"
sudoers="/etc/sudoers.d/veltrune-run-test-$tag"
scripts=()  # script(1) processes started here
folders=()  # the daemon's folders, removed by its keeper unless a case failed

# The processes of this run's tree that run as root, one "pid args" line each.
root_processes() {
  local all
  all=$(ps -u root -o pid=,args=)
  grep -F -- "$tree/" <<<"$all" | grep -v -F -- "script -q" || true
}

cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${scripts[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever a failed case left: the users' processes and the run's root processes, by their ids.
  for who in "$user" "$other"; do
    id "$who" >/dev/null 2>&1 || continue
    for pid in $(ps -u "$who" -o pid= || true); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(root_processes)
  wait 2>/dev/null || true
  rm -f "$sudoers"
  for who in "$user" "$other"; do
    if id "$who" >/dev/null 2>&1; then userdel "$who" >/dev/null 2>&1 || true; fi
  done
  for folder in "${folders[@]}"; do rm -rf "$folder"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The copy the users run: the scripts, the test API and the two programs run.sh needs here.
mkdir -p "$tree/build/default/TunnelExtension/Daemon" "$tree/build/default/tools/testrelay" "$tree/tools"
cp -r "$source/scripts" "$tree/scripts"
cp -r "$source/tools/testapi" "$tree/tools/testapi"
cp "$packetmoor" "$tree/build/default/TunnelExtension/Daemon/packetmoor"
cp "$testrelay" "$tree/build/default/tools/testrelay/testrelay"
cp "$source/tests/RunScript/control-probe.py" "$work/control-probe.py"
chmod -R a+rX "$tree" "$work/control-probe.py"

for who in "$user" "$other"; do
  useradd --home-dir "$work/home-$who" --create-home --shell /bin/bash --user-group "$who"
  # Its run folders (run.sh keeps the logs) go with this test's folder.
  install -d -m 700 -o "$who" -g "$who" "$work/tmp-$who"
done
printf '%s ALL=(root) NOPASSWD: ALL\n' "$user" >"$sudoers"
chmod 0440 "$sudoers"
visudo -cqf "$sudoers" || { echo "run-as-user: the test's sudoers entry is not valid" >&2; exit 1; }

# The command line of run.sh as WHO, with a login's bare environment and no display.
run_as() {
  local who=$1
  printf '%q ' runuser -u "$who" -- env -i "HOME=$work/home-$who" "USER=$who" "LOGNAME=$who" "TMPDIR=$work/tmp-$who" \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash "$tree/scripts/run.sh" --no-build
}

# await FILE PATTERN SECONDS [PID]: true once FILE has a line matching PATTERN; false after SECONDS
# or once PID has ended.
await() {
  local file=$1 pattern=$2 seconds=$3 pid=${4:-}
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -qE -- "$pattern" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

# gone PID SECONDS: true once PID has ended.
gone() {
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# One run at a terminal, ended by HOW: ctrl-c (typed at the terminal), term or kill (sent to the
# script's process).
run_at_terminal() {
  local how=$1 dir="$work/$1" socket folder log runsh script_pid
  mkdir "$dir"
  mkfifo "$dir/keys"
  echo "== run.sh as $user at a terminal, ended by $how"
  script -qefc "$(run_as "$user")" /dev/null <"$dir/keys" >"$dir/out" 2>&1 &
  script_pid=$!
  scripts+=("$script_pid")
  exec 7>"$dir/keys"
  if ! await "$dir/out" 'press Ctrl-C to stop' 120 "$script_pid"; then
    fail "$how: run.sh did not come up"
    cat "$dir/out" >&2
    exec 7>&-
    kill "$script_pid" 2>/dev/null || true
    return
  fi
  socket=$(sed -nE 's/^run: packetmoor is listening on ([^ ]+) .*/\1/p' "$dir/out" | tr -d '\r')
  log=$(sed -nE 's/.*\(its log: ([^)]+)\).*/\1/p' "$dir/out" | tr -d '\r')
  if [ -z "$socket" ]; then
    fail "$how: run.sh named no socket"
    exec 7>&-
    kill "$script_pid" 2>/dev/null || true
    return
  fi
  folder=$(dirname "$socket")
  folders+=("$folder")

  # The daemon runs as root, from this run's copy.
  root_processes | grep -qF -- "$tree/build/default/TunnelExtension/Daemon/packetmoor --socket $socket" \
    || fail "$how: no packetmoor of this run runs as root"
  # The user's control client is answered; the other user's is refused.
  runuser -u "$user" -- python3 "$work/control-probe.py" "$socket" >"$dir/probe-user" 2>&1 \
    || fail "$how: the user's status request was not answered: $(cat "$dir/probe-user")"
  local status=0
  runuser -u "$other" -- python3 "$work/control-probe.py" "$socket" >"$dir/probe-other" 2>&1 || status=$?
  [ "$status" = 3 ] || [ "$status" = 4 ] || fail "$how: another user's request was not refused ($status): $(cat "$dir/probe-other")"
  [ "$(stat -c '%U %a' "$socket" 2>/dev/null)" = "$user 600" ] \
    || fail "$how: the socket is $(stat -c '%U %a' "$socket" 2>&1), not the user's alone"
  [ "$(stat -c '%U %a' "$folder")" = "root 711" ] || fail "$how: the daemon's folder is $(stat -c '%U %a' "$folder")"
  [ "$(stat -c %U "$log" 2>/dev/null)" = "$user" ] && grep -q 'packetmoor ready on' "$log" \
    || fail "$how: the daemon's log $log is not the user's, or lacks its lines"

  case $how in
    ctrl-c) printf '\003' >&7 ;;
    term|kill)
      runsh=$(ps -u "$user" -o pid=,args= | awk -v s="$tree/scripts/run.sh" '$0 ~ s { print $1; exit }')
      if [ -n "$runsh" ]; then kill "-${how^^}" "$runsh"; else fail "$how: no run.sh process"; fi
      ;;
  esac
  gone "$script_pid" 30 || fail "$how: run.sh has not ended"
  exec 7>&-
  if [ "$how" = kill ]; then
    # Nothing ran run.sh's cleanup: the daemon's keeper saw its pipe end.
    for _ in $(seq 1 300); do [ -z "$(root_processes)" ] && [ ! -e "$folder" ] && break; sleep 0.1; done
  else
    grep -q 'run: packetmoor has stopped' "$dir/out" || fail "$how: run.sh did not say the daemon stopped"
    [ -e "$log" ] && [ ! -e "$(dirname "$log")/api.json" ] && [ ! -e "$(dirname "$log")/data" ] \
      || fail "$how: the run folder lost its logs or kept its secrets: $(ls -A "$(dirname "$log")" 2>&1)"
  fi
  [ -z "$(root_processes)" ] || fail "$how: root processes left: $(root_processes)"
  [ ! -e "$folder" ] || fail "$how: the daemon's folder $folder is left"
  # The test peers (this user's) end with the terminal; whatever did not is ended here.
  for pid in $(ps -u "$user" -o pid= || true); do kill "$pid" 2>/dev/null || true; done
}

for how in ctrl-c term kill; do run_at_terminal "$how"; done

echo "== run.sh as $user, whom sudo no longer lets in, without a terminal"
rm -f "$sudoers"
status=0
setsid -w bash -c "$(run_as "$user")" </dev/null >"$work/refused.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "refused: run.sh ended with $status"
grep -qF "run: sudo did not let $user start packetmoor as root (it asks for a password, and there is no terminal to type it on): the daemon is not started" "$work/refused.out" \
  || fail "refused: run.sh did not say why the daemon is not started"
grep -q 'run: everything is up; stopping (no terminal)' "$work/refused.out" || fail "refused: run.sh did not go on"
[ -z "$(root_processes)" ] || fail "refused: root processes: $(root_processes)"
if [ "$failures" -gt 0 ]; then
  echo "run-as-user: $failures failures; run.sh's output:" >&2
  for out in "$work"/*/out "$work/refused.out"; do echo "--- $out" >&2; tr -d '\r' <"$out" >&2 || true; done
  exit 1
fi
echo "run-as-user: all cases passed"
