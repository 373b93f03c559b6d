#!/usr/bin/env bash
# What the daemon and the program cost while nothing happens, measured from /proc:
#
#   packetmoor   alone, no tunnel, no request pending, with its lease-renewal HTTP client made
#                (a renewal address configured, as installed).
#   veltrune     signed in, on its home page with the organisation's notes rotating (five notes,
#                one every 5 s with its 0.3 s cross-fade), the tunnel up through packetmoor and the test
#                relay, the remote-desktop host off and no session, window on a private Xvfb (the
#                xcb platform, as on a desktop). The X server's own CPU is reported beside it:
#                repainting costs it too.
#   bare window  a bare Qt window (bench/startup's yardstick) on the same display, measured in the
#                same windows of time: what Qt and the X server cost a program that does nothing.
#
# Per process over the window: CPU as a share of one core (the run time in /proc/PID/task/*/
# schedstat) and wake-ups per second (voluntary context switches of all its threads: each is a
# sleep that something ended), with the threads that woke most. A thread that ends inside the
# window counts with what it did up to the last of the readings taken every quarter second (the
# kernel keeps no per-thread record of it once it is gone); such threads are counted and named,
# and the process's CPU by its ticks, which holds them in full, is printed beside. Each round starts the program and
# the bare window afresh (their timers fall into step anew) and measures them side by side; the
# last lines sum the rounds up with the load of each.
#
# With --load N, N busy loops (`while :; do :; done`) load the machine for the whole run: they
# start before anything else and are stopped once the last window has been measured (and are
# killed by the kernel should this script end first: setpriv --pdeathsig). The load average is
# printed with every figure.
#
# Everything runs inside a network namespace that this script creates (loopback only): the test
# relay, the HTTPS test API, packetmoor with its TUN device, Xvfb and the programs. The login is
# taken from the test API and put in the program's file keychain, in a private 0700 folder that
# the script removes at the end.
#
# Usage (as root): bench/idle/run.sh [--seconds N] [--settle N] [--notes N] [--rounds N] [--load N]
#                                    [--build-dir DIR]
#   --seconds  length of each measuring window (default 60)
#   --settle   seconds after start before measuring (default 15)
#   --notes    how many of the demo organisation's five notes the service gives (default 5; with
#              one the banner never changes, so the difference is what the rotation costs)
#   --rounds   rounds of program and bare window (default 1)
#   --load     busy loops to run meanwhile (default 0)
set -euo pipefail

seconds=60
settle=15
notes=5
rounds=1
load=0
buildDir=""
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() { echo "usage: $0 [--seconds N] [--settle N] [--notes N] [--rounds N] [--load N] [--build-dir DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --build-dir) buildDir="$2"; shift 2 ;;
    --inside) inside=1; shift ;;
    *) usage ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$settle" =~ ^[0-9]+$ && "$notes" =~ ^[0-5]$ && "$seconds" -gt 0 ]] || usage
[[ "$rounds" =~ ^[0-9]+$ && "$rounds" -ge 1 && "$rounds" -le 20 && "$load" =~ ^[0-9]+$ && "$load" -le 64 ]] || usage
[ "$(id -u)" -eq 0 ] || { echo "idle: run as root (it makes a network namespace and a TUN device)" >&2; exit 1; }

if [[ -z "$buildDir" ]]; then
  buildDir="$repo/build/default"
  if [[ ! -x "$buildDir/App/Shell/veltrune" || ! -x "$buildDir/TunnelExtension/Daemon/packetmoor" ||
        ! -x "$buildDir/bench/startup/startup_bare_window" ]]; then
    (cd "$repo" && cmake --preset default >/dev/null &&
     cmake --build --preset default -j3 --target veltrune packetmoor testrelay startup_bare_window)
  fi
fi
buildDir="$(cd "$buildDir" && pwd)"

if [[ -z "${inside:-}" ]]; then
  ns="veltrune-idle-$$"
  loops=()
  finish() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  }
  trap finish EXIT
  # For the whole run: stopped once the measuring has ended, and killed by the kernel should this
  # script end without stopping them.
  for _ in $(seq 1 "$load"); do
    setpriv --pdeathsig KILL sh -c 'while :; do :; done' &
    loops+=($!)
  done
  [ "$load" -gt 0 ] && echo "idle: $load busy loops for the whole run; $(uptime)"
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  status=0
  ip netns exec "$ns" bash "$0" --inside --seconds "$seconds" --settle "$settle" --notes "$notes" \
    --rounds "$rounds" --load "$load" --build-dir "$buildDir" || status=$?
  echo "idle: at the end, $(uptime)"
  if [ "$load" -gt 0 ]; then
    running=0
    for pid in "${loops[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
    echo "idle: $running of $load busy loops still ran at the end of the measuring"
  fi
  exit $status
fi

# --- Inside the namespace.
source "$repo/scripts/test-peers.sh"
work=$(mktemp -d -t veltrune-idle.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Prints the figures of PID over a window of `seconds`; with a fourth argument, also appends
# "name wake-ups/s %-of-a-core load ended-threads" to that file.
# Every thread of the process is read at the start and the end of the window and every quarter
# of a second in between (by one Python process, no shell per read): a thread that ends inside the
# window counts with what it had done by its last reading, so at most its last quarter second is
# lost, and the threads that ended are counted and named. The process's own CPU ticks hold the
# threads that ended in full, and are printed beside.
measure() {
  local name=$1 what=$2 pid=$3 summary=${4:-}
  python3 - "$name" "$what" "$seconds" "$pid" "$summary" <<'EOF'
import os, sys, time
name, what, seconds, pid, summary = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
STEP = 0.25

def threads():
    """tid -> (name, voluntary switches, run time in ns); a thread that ends while read is left out."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                comm = f.read().strip().replace(" ", "_")
            with open(base + "/status") as f:
                vol = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            with open(base + "/schedstat") as f:
                ns = int(f.read().split()[0])
        except (OSError, StopIteration, ValueError):
            continue
        out[tid] = (comm, vol, ns)
    return out

def ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, threads that ended included

first = threads()
ticks0 = ticks()
last = dict(first)
end = time.monotonic() + seconds
while True:
    now = time.monotonic()
    if now >= end:
        break
    time.sleep(min(STEP, end - now))
    last.update(threads())
final = threads()
last.update(final)
ticks1 = ticks()
with open("/proc/loadavg") as f:
    load = f.read().split()[0]

cpu = wakes = 0
by_thread, cpus = {}, {}
for tid, (comm, vol, ns) in last.items():
    v0, n0 = first.get(tid, (comm, 0, 0))[1:]
    cpu += ns - n0
    wakes += vol - v0
    by_thread[comm] = by_thread.get(comm, 0) + vol - v0
    cpus[comm] = cpus.get(comm, 0) + ns - n0
started = sorted(set(last) - set(first))
ended = sorted(set(last) - set(final))
share = cpu / (seconds * 1e9) * 100
share_all = (ticks1 - ticks0) / (seconds * os.sysconf("SC_CLK_TCK")) * 100
print(f"{name} {what}: {share:.2f} % of a core ({share_all:.2f} % by the process's ticks), "
      f"{wakes / seconds:.1f} wake-ups/s over {seconds:.0f} s (load {load})")
if summary:
    with open(summary, "a") as out:
        out.write(f"{name} {wakes / seconds:.2f} {share:.3f} {load} {len(ended)}\n")
top = sorted(by_thread.items(), key=lambda kv: -kv[1])
print("  wake-ups/s by thread: " + ", ".join(f"{c} {n / seconds:.1f}" for c, n in top if n > 0) if wakes else "  no thread woke")
busy = sorted(cpus.items(), key=lambda kv: -kv[1])
if cpu:
    print("  % of a core by thread: " + ", ".join(f"{c} {n / (seconds * 1e9) * 100:.3f}" for c, n in busy if n > 0))
if started:
    print(f"  threads started meanwhile: {len(started)} (" + ", ".join(sorted({last[t][0] for t in started})) + ")")
if ended:
    print(f"  threads ended meanwhile: {len(ended)} (" + ", ".join(sorted({last[t][0] for t in ended})) +
          "), counted up to their last reading")
EOF
}

xserver_cpu() {
  local pid=$1 a b
  a=$(cut -d' ' -f1 /proc/"$pid"/schedstat)
  sleep "$seconds"
  b=$(cut -d' ' -f1 /proc/"$pid"/schedstat)
  python3 -c "print(f'Xvfb (the window\'s X server) meanwhile: {($b - $a) / ($seconds * 1e9) * 100:.2f} % of a core')"
}

bin=$buildDir

# Test peers: relay and management API on loopback.
start_test_peers "$bin" "$work"

# The daemon, alone first.
mkdir -p -m 700 "$work/state"
"$bin/TunnelExtension/Daemon/packetmoor" --socket "$work/control.sock" --state-dir "$work/state" \
  --tun vtidle0 --log-stderr --renew-url "https://127.0.0.1:$fallback" --ca-file "$work/ca.pem" \
  >"$work/packetmoor.log" 2>&1 &
daemon=$!
pids+=($daemon)
await_line "$work/packetmoor.log" 'packetmoor ready' >/dev/null
sleep "$settle"
measure packetmoor "idle, no tunnel, no request pending" "$daemon"

# The program, signed in, on its home page, with `notes` of the organisation's notes.
python3 - "$admin" "$notes" <<'EOF'
import json, sys, urllib.request
base, keep = f"http://127.0.0.1:{sys.argv[1]}", int(sys.argv[2])
state = json.load(urllib.request.urlopen(base + "/state", timeout=10))
request = urllib.request.Request(base + "/state", json.dumps({"notes": state["notes"][:keep]}).encode(),
                                 {"Content-Type": "application/json"}, method="PATCH")
urllib.request.urlopen(request, timeout=10).read()
EOF
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
export VELTRUNE_KEYCHAIN=file VELTRUNE_API_CONFIG="$work/api.json" VELTRUNE_CONTROL_SOCKET="$work/control.sock"
mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/veltrune/keychain" "$XDG_RUNTIME_DIR"
(umask 077
 cat >"$VELTRUNE_API_CONFIG" <<EOF
{"apiURLs": ["https://127.0.0.1:$primary", "https://127.0.0.1:$fallback"], "caFile": "$work/ca.pem",
 "websiteURL": "https://www.veltrune.test/", "consoleURL": "https://console.veltrune.test",
 "supportURL": "https://support.veltrune.test/chat"}
EOF
 python3 - "$primary" "$work/ca.pem" "$XDG_DATA_HOME/veltrune/keychain/LoginCache" <<'EOF'
import hashlib, json, ssl, sys, urllib.request
port, ca, cache = sys.argv[1], sys.argv[2], sys.argv[3]
body = json.dumps({"email": "demo@veltrune.test", "pass_code": "",
                   "password": hashlib.sha512(b"veltrune-demo").hexdigest()}).encode()
request = urllib.request.Request(f"https://127.0.0.1:{port}/api/v1/tunnel/fernlace/user/login", body,
                                 {"Content-Type": "application/json"})
reply = json.load(urllib.request.urlopen(request, context=ssl.create_default_context(cafile=ca), timeout=10))
with open(cache, "w") as f:
    json.dump(reply["data"], f)
EOF
)

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
pids+=($xvfb)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb
case "$notes" in
  0) banner="no notes" ;;
  1) banner="one note (the banner stays)" ;;
  *) banner="$notes notes rotating" ;;
esac

# Stops PID (one of ours) and waits for it, at most 10 s.
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

: >"$work/rounds"
for round in $(seq 1 "$rounds"); do
  echo "--- round $round of $rounds"
  "$bin/bench/startup/startup_bare_window" >"$work/bare.log" 2>&1 &
  bare=$!
  pids+=($bare)
  "$bin/App/Shell/veltrune" >"$work/veltrune.log" 2>&1 &
  program=$!
  pids+=($program)
  sleep "$settle"
  fetches=$(curl -s "http://127.0.0.1:$admin/requests" | grep -o '/api/v1/user/client/notes' | wc -l || true)
  [ "$fetches" -gt 0 ] || echo "idle: the program has not asked for the notes: is it on its home page?" >&2
  tun=$(ip -brief address show dev vtidle0 2>/dev/null || true)
  [ -n "$tun" ] || echo "idle: no tunnel device vtidle0: the program did not connect" >&2
  echo "tunnel: $tun"
  # The windows run side by side; their lines are printed in order afterwards.
  echo "round $round" >>"$work/rounds"
  measure veltrune "on the home page, $banner, tunnel up" "$program" "$work/rounds" >"$work/m.veltrune" &
  m1=$!
  measure bare-window "(a bare Qt window on the same display)" "$bare" "$work/rounds" >"$work/m.bare" &
  m2=$!
  xserver_cpu "$xvfb" >"$work/m.xvfb" &
  m3=$!
  measure packetmoor "meanwhile, carrying the program's tunnel" "$daemon" >"$work/m.packetmoor"
  wait "$m1" "$m2" "$m3"
  cat "$work/m.veltrune" "$work/m.bare" "$work/m.xvfb" "$work/m.packetmoor"
  kill -0 "$program" 2>/dev/null || { echo "idle: veltrune exited early:" >&2; tail -20 "$work/veltrune.log" >&2; exit 1; }
  stop "$program"
  stop "$bare"
done

python3 - "$work/rounds" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] != "round":
        rows.setdefault(parts[0], []).append((float(parts[1]), float(parts[2]), parts[3], int(parts[4])))
print(f"summary over {len(rows.get('veltrune', []))} round(s):")
for name in ("veltrune", "bare-window"):
    got = rows.get(name, [])
    if not got:
        continue
    wakes = [w for w, _, _, _ in got]
    cpu = [c for _, c, _, _ in got]
    loads = ", ".join(l for _, _, l, _ in got)
    ended = sum(e for _, _, _, e in got)
    print(f"  {name}: wake-ups/s median {statistics.median(wakes):.1f} (from {min(wakes):.1f} to {max(wakes):.1f}), "
          f"% of a core median {statistics.median(cpu):.2f} (from {min(cpu):.2f} to {max(cpu):.2f}); loads {loads}; "
          f"threads that ended inside the windows: {ended}")
EOF
