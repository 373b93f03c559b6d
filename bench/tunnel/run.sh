#!/usr/bin/env bash
# Tunnel throughput and latency, side by side, in network namespaces that this script creates:
#
#   ns A (10.202.1.2) ---veth--- ns relay (10.202.1.1 / 10.202.2.1) ---veth--- ns B (10.202.2.2)
#
# Rows, measured one after another with nothing else of ours running, all of them in every round
# (--rounds N), in an order that runs backwards in every second round; each round's ratios are
# taken between that round's rows, and the summary gives the median of the rounds':
#   plain veth     A routes to B through the relay namespace (IP forwarding, no tunnel)
#   floor (no crypto)
#                  bench_tunnel_floor: a TUN device in A and B, each carried over one TCP
#                  connection (2-byte length + packet, no encryption) to a byte pipe in the relay
#                  namespace; the least a userspace tunnel of packetmoor's shape costs on this
#                  host, so "packetmoor - floor" is what packetmoor itself adds. Its RTT is the
#                  floor; its Mbit/s is no ceiling (one send per packet, nothing batched)
#   packetmoor     two packetmoor daemons (A, B) and the test relay in the relay namespace
#   packetmoor (baseline)
#                  the same with the binaries of --baseline-build-dir (an earlier build), measured
#                  right after the packetmoor row (right before it in every second round)
#   openvpn-tcp    openvpn 2.6 server in the relay namespace (client-to-client), clients in A and
#                  B, TCP, data cipher CHACHA20-POLY1305, userspace (no DCO); a throwaway PKI
#   wireguard-go   userspace WireGuard; hub in the relay namespace forwarding between A and B.
#                  The one Debian ships (Debian 12: 0.0.20220316), which has no segmentation
#                  offloads: it reads and writes its TUN device one packet at a time. Its version
#                  is printed with the results.
# Rows of later rounds carry the round's number ("packetmoor 2", "openvpn-tcp 2", ...).
# Every tunnel has the same shape: A -> hub in the relay namespace -> B, two legs (encrypted in all
# but the floor row).
# Per row: ping RTT (idle, avg) from A to B, then one iperf3 TCP flow from A to B with pings every
# 0.1 s beside it (from its second second to its second-to-last): the RTT under load, which shows
# how much stands queued in front of a packet on the path. For the packetmoor rows, the CPU time
# of the receiving daemon (B) per GB it received during the flow.
#
# Usage (as root): bench/tunnel/run.sh [--seconds N] [--pings N] [--interval S] [--build-dir DIR]
#                                      [--baseline-build-dir DIR] [--rounds N] [--only-packetmoor]
#                                      [--syscalls] [--busy N]
# --only-packetmoor measures the packetmoor rows alone (and the plain veth row they are set
# against).
# --interval is the gap between pings (default 0.05 s). At the default every process on the path
# has gone idle before the next ping, so each ping pays for waking them; a short gap (0.002) keeps
# them and their CPUs awake and shows what the path costs when it is busy.
# --syscalls counts the system calls of daemon A (strace -c) during a second series of pings
# after each packetmoor row, and of the floor's tunnel end in A: calls per ping.
# Without --build-dir the default preset is built when its binaries are missing.
# Beside every flow the tunnel's process in A, the sending side, is watched: its CPU time per Gbit
# carried and its madvise calls per GB carried (perf counting the syscall tracepoint, which costs
# the process nothing; strace, which stops it at each call, when perf cannot). A heap that gives
# memory back to the kernel after every burst and takes it again shows here.
# --busy N starts N busy loops (`while :; do :; done`) before the first row and stops them after
# the last, to measure a loaded machine; the load is printed per round. Each loop ends with this
# script, however it ends (the kernel kills it when the script goes: setpriv --pdeathsig).
# Installs iperf3, openvpn, wireguard-go and wireguard-tools with apt-get when missing; a row
# whose tools cannot be had is reported as skipped.

set -euo pipefail

seconds=10
pings=20
interval=0.05
buildDir=""
baselineDir=""
countSyscalls=0
rounds=1
onlyPacketmoor=0
busy=0
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

usage() {
  echo "usage: $0 [--seconds N] [--pings N] [--interval S] [--build-dir DIR] [--baseline-build-dir DIR] [--rounds N]" \
    "[--only-packetmoor] [--syscalls] [--busy N]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 1 && "$2" -le 600 ]] || usage; seconds="$2"; shift 2 ;;
    --pings) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 1 && "$2" -le 1000 ]] || usage; pings="$2"; shift 2 ;;
    --interval) [[ $# -ge 2 && "$2" =~ ^(0\.[0-9]{1,3}|1)$ ]] && awk -v s="$2" 'BEGIN { exit !(s >= 0.002) }' || usage
                interval="$2"; shift 2 ;;
    --build-dir) [[ $# -ge 2 ]] || usage; buildDir="$2"; shift 2 ;;
    --baseline-build-dir) [[ $# -ge 2 && -d "$2" ]] || usage; baselineDir="$2"; shift 2 ;;
    --rounds) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 1 && "$2" -le 20 ]] || usage; rounds="$2"; shift 2 ;;
    --only-packetmoor) onlyPacketmoor=1; shift ;;
    --syscalls) countSyscalls=1; shift ;;
    --busy) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -le 64 ]] || usage; busy="$2"; shift 2 ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
done

[[ "$(id -u)" -eq 0 ]] || { echo "run as root (it creates network namespaces)" >&2; exit 1; }
[[ -r /dev/net/tun ]] || { echo "the kernel offers no TUN device (/dev/net/tun)" >&2; exit 1; }

log() { echo "[bench] $*" >&2; }
loadAtStart="$(cut -d' ' -f1-3 /proc/loadavg)"

# --- tools ---------------------------------------------------------------------------------------
declare -A havePackage=()
ensurePackage() {  # package command
  if command -v "$2" >/dev/null 2>&1; then havePackage[$1]=1; return; fi
  log "installing $1"
  if DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1 ||
     { apt-get update >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1; }; then
    havePackage[$1]=1
  else
    log "cannot install $1; its row is skipped"
    havePackage[$1]=0
  fi
}
ensurePackage iperf3 iperf3
if [[ "$onlyPacketmoor" == 0 ]]; then
  ensurePackage openvpn openvpn
  ensurePackage wireguard-go wireguard-go
  ensurePackage wireguard-tools wg
fi
[[ "${havePackage[iperf3]}" == 1 ]] || { echo "iperf3 is required" >&2; exit 1; }
# Which peers the rows compare with, for the results.
peerVersions=""
if [[ "$onlyPacketmoor" == 0 ]]; then
  if [[ "${havePackage[openvpn]}" == 1 ]]; then
    peerVersions="$(openvpn --version 2>/dev/null | head -n 1 | cut -d' ' -f1-2) (Debian package $(dpkg-query -W -f '${Version}' openvpn 2>/dev/null || echo '?'))"
  fi
  if [[ "${havePackage[wireguard-go]}" == 1 ]]; then
    wgVersion="$(wireguard-go --version 2>/dev/null | head -n 1 | sed 's/^wireguard-go //')"
    peerVersions+="${peerVersions:+; }wireguard-go ${wgVersion:-?} (Debian package $(dpkg-query -W -f '${Version}' wireguard-go 2>/dev/null || echo '?'))"
    [[ "$wgVersion" == *0.0.20220316* ]] && peerVersions+=", which has no segmentation offloads (one packet per read and write of its TUN device)"
  fi
fi
command -v openssl >/dev/null || ensurePackage openssl openssl

# --- our binaries ---------------------------------------------------------------------------------
findBinary() { find -L "${2:-$buildDir}" -type f -perm -u+x -name "$1" -print -quit 2>/dev/null || true; }
if [[ -z "$buildDir" ]]; then
  buildDir="$repo/build/default"
  if [[ -z "$(findBinary packetmoor)" || -z "$(findBinary testrelay)" || -z "$(findBinary bench_tunnel_start)" ||
        -z "$(findBinary bench_tunnel_floor)" ]]; then
    log "building the default preset"
    (cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
  fi
fi
[[ -d "$buildDir" ]] || { echo "no build directory $buildDir" >&2; exit 1; }
packetmoor="$(findBinary packetmoor)"
testrelay="$(findBinary testrelay)"
starter="$(findBinary bench_tunnel_start)"
floor="$(findBinary bench_tunnel_floor)"  # optional: its row is skipped when missing
if [[ -z "$packetmoor" || -z "$testrelay" || -z "$starter" ]]; then
  echo "packetmoor, testrelay or bench_tunnel_start missing under $buildDir; build those targets" >&2
  exit 1
fi
if [[ -n "$baselineDir" ]]; then
  baselinePacketmoor="$(findBinary packetmoor "$baselineDir")"
  baselineRelay="$(findBinary testrelay "$baselineDir")"
  baselineStarter="$(findBinary bench_tunnel_start "$baselineDir")"
  if [[ -z "$baselinePacketmoor" || -z "$baselineRelay" || -z "$baselineStarter" ]]; then
    echo "packetmoor, testrelay or bench_tunnel_start missing under $baselineDir" >&2
    exit 1
  fi
fi
if [[ "$countSyscalls" == 1 ]] && ! command -v strace >/dev/null; then
  ensurePackage strace strace
  [[ "${havePackage[strace]}" == 1 ]] || { echo "--syscalls needs strace" >&2; exit 1; }
fi

# --- namespaces and cleanup -----------------------------------------------------------------------
tag="vtb$$"
nsA="${tag}a"; nsR="${tag}r"; nsB="${tag}b"
work="$(mktemp -d /tmp/veltrune-tunnel-bench-XXXXXX)"
chmod 700 "$work"
umask 077
pids=()
busyPids=()
created=()

stopAll() {  # ends every process this script started, bounded
  local pid i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
stopBusy() {
  local pid
  for pid in "${busyPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busyPids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busyPids=()
}
cleanup() {
  set +e
  stopBusy
  stopAll
  for ns in "${created[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -f /var/run/wireguard/"${tag}"w?.sock
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NS LOGNAME command...: runs in the background inside NS, remembers the pid.
start() {
  local ns="$1" name="$2"; shift 2
  ip netns exec "$ns" "$@" >>"$work/$name.log" 2>&1 &
  pids+=($!)
}
# waitFor SECONDS command...: polls until the command succeeds; bounded.
waitFor() {
  local limit=$(( $1 * 10 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q LISTEN; }
reachable() { ip netns exec "$1" ping -c 1 -W 1 "$2"; }

for ns in "$nsA" "$nsR" "$nsB"; do
  ip netns add "$ns"; created+=("$ns")
  ip -n "$ns" link set lo up
done
ip -n "$nsR" link add ra type veth peer name pa
ip -n "$nsR" link set pa netns "$nsA"
ip -n "$nsR" link add rb type veth peer name pb
ip -n "$nsR" link set pb netns "$nsB"
ip -n "$nsR" addr add 10.202.1.1/24 dev ra
ip -n "$nsR" addr add 10.202.2.1/24 dev rb
ip -n "$nsR" link set ra up
ip -n "$nsR" link set rb up
ip -n "$nsA" addr add 10.202.1.2/24 dev pa
ip -n "$nsA" link set pa up
ip -n "$nsB" addr add 10.202.2.2/24 dev pb
ip -n "$nsB" link set pb up
ip -n "$nsA" route add 10.202.2.0/24 via 10.202.1.1
ip -n "$nsB" route add 10.202.1.0/24 via 10.202.2.1
ip netns exec "$nsR" sysctl -qw net.ipv4.ip_forward=1

# --- the sending side, watched; the load ------------------------------------------------------------
madviseTool=""
if perf stat -x, -o "$work/perf-probe.txt" -e syscalls:sys_enter_madvise -- true >/dev/null 2>&1; then
  madviseTool=perf
elif command -v strace >/dev/null; then
  madviseTool=strace
else
  log "neither perf with syscall tracepoints nor strace: no madvise counts"
fi
declare -A senderCpu=() madvisePerGB=() roundLoad=()
cpuTicks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null; }  # user + system
# watchStart PID before a flow, watchStop after it: CPU seconds and madvise calls of PID meanwhile;
# perCarried ROW turns them into figures per Gbit and per GB carried, from the row's rate.
watchStart() {
  watched="$1" watchedTicks="$(cpuTicks "$1")" watcher=""
  case "$madviseTool" in
    perf) perf stat -x, -o "$work/madvise.txt" -e syscalls:sys_enter_madvise -p "$1" >/dev/null 2>&1 & watcher=$! ;;
    strace) strace -f -c -q -e trace=madvise -p "$1" -o "$work/madvise.txt" 2>/dev/null & watcher=$! ;;
  esac
}
watchStop() {
  watchedSeconds="$(awk -v a="$watchedTicks" -v b="$(cpuTicks "$watched")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (a != "" && b != "") printf "%.3f", (b - a) / hz }')"
  watchedCalls=""
  [[ -n "$watcher" ]] || return 0
  kill -INT "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  case "$madviseTool" in
    perf) watchedCalls="$(awk -F, '/sys_enter_madvise/ && $1 ~ /^[0-9]+$/ { print $1 }' "$work/madvise.txt" 2>/dev/null)" ;;
    strace) watchedCalls="$(awk '$NF == "madvise" { print $4 }' "$work/madvise.txt" 2>/dev/null)"
            [[ -n "$watchedCalls" || ! -s "$work/madvise.txt" ]] || watchedCalls=0 ;;
  esac
  rm -f "$work/madvise.txt"
}
perCarried() {
  local row="$1" gbit
  gbit="$(awk -v m="${mbits[$row]:-}" -v s="$seconds" 'BEGIN { if (m != "") printf "%.6f", m * s / 1000 }')"
  [[ -n "$gbit" ]] || return 0
  senderCpu[$row]="$(awk -v c="$watchedSeconds" -v g="$gbit" 'BEGIN { if (c != "" && g + 0 > 0) printf "%.2f", c / g }')"
  madvisePerGB[$row]="$(awk -v n="$watchedCalls" -v g="$gbit" 'BEGIN { if (n != "" && g + 0 > 0) printf "%.0f", n / (g / 8) }')"
}
if [[ "$busy" -gt 0 ]]; then
  # For the whole run: stopped after the last row, and killed by the kernel should this script
  # end without stopping them.
  for ((i = 0; i < busy; i++)); do
    setpriv --pdeathsig KILL bash -c 'while :; do :; done' &
    busyPids+=($!)
  done
  log "$busy busy loops running"
  sleep 2
fi

# --- measurement ----------------------------------------------------------------------------------
declare -A mbits=() rtt=() rttMin=() rttMedian=() rttLoaded=() note=() calls=() receiverCpu=()
receiver=""  # pid of the receiving tunnel process in B, for the packetmoor rows

# countCalls ROW PID TARGET: system calls of process PID (all its threads) per ping, over a second
# series of pings; ping's own summary is not used for the RTT columns.
countCalls() {
  [[ "$countSyscalls" == 1 ]] || return 0
  local row="$1" pid="$2" target="$3" tracer total
  strace -c -f -q -p "$pid" -o "$work/strace-$pid.txt" &
  tracer=$!
  sleep 1
  ip netns exec "$nsA" ping -q -c "$pings" -i "$interval" -W 1 "$target" >/dev/null 2>&1 || true
  sleep 0.2
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  total="$(awk '$NF == "total" { print $4 }' "$work/strace-$pid.txt" 2>/dev/null)"
  calls[$row]="$(awk -v t="$total" -v n="$pings" 'BEGIN { if (t == "") print ""; else printf "%.1f", t / n }')"
  log "$row: ${calls[$row]:-?} system calls per ping in A's tunnel process"
}

# measure ROW TARGET [PID]: idle ping RTT from A to TARGET in B, then one TCP flow for $seconds;
# PID, the tunnel's process in A, is watched over the flow.
measure() {
  local row="$1" target="$2" pid="${3:-}" out
  out="$(ip netns exec "$nsA" ping -c "$pings" -i "$interval" -W 1 "$target" 2>&1 || true)"
  # avg, min and median of the replies; the median shrugs off the scheduling stalls of a busy host.
  read -r "rtt[$row]" "rttMin[$row]" "rttMedian[$row]" < <(sed -n 's|.* time=\([0-9.]*\) ms.*|\1|p' <<<"$out" | sort -g |
    awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "%.3f %.3f %.3f\n", s / NR, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  start "$nsB" iperf3-server iperf3 -s -1 -p 5201
  waitFor 5 listening "$nsB" 5201 || { note[$row]="iperf3 server did not start"; return; }
  local loadedPings=$(( seconds > 2 ? (seconds - 2) * 10 : 5 )) pinger
  (sleep 1; ip netns exec "$nsA" ping -c "$loadedPings" -i 0.1 -W 1 "$target" >"$work/loaded-ping.txt" 2>&1 || true) &
  pinger=$!
  local cpuBefore=""
  [[ -n "$receiver" ]] && cpuBefore="$(cpuTicks "$receiver")"
  [[ -z "$pid" ]] || watchStart "$pid"
  out="$(timeout $((seconds + 30)) ip netns exec "$nsA" iperf3 -c "$target" -p 5201 -t "$seconds" -f m 2>&1 || true)"
  [[ -z "$pid" ]] || watchStop
  wait "$pinger" 2>/dev/null || true
  rttLoaded[$row]="$(sed -n 's|.* time=\([0-9.]*\) ms.*|\1|p' "$work/loaded-ping.txt" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  mbits[$row]="$(awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") print $i }' <<<"$out" | tail -n 1)"
  if [[ -n "$receiver" && -n "$cpuBefore" ]]; then
    # CPU seconds of B's tunnel process per GB that B received, over the flow (pings included).
    receiverCpu[$row]="$(awk -v a="$cpuBefore" -v b="$(cpuTicks "$receiver")" -v hz="$(getconf CLK_TCK)" \
      -v m="${mbits[$row]:-}" -v s="$seconds" 'BEGIN { if (m == "" || b == "") print ""; else printf "%.2f", (b - a) / hz / (m * s / 8000) }')"
  fi
  [[ -n "${mbits[$row]}" ]] || note[$row]="iperf3: $(tail -n 1 <<<"$out")"
  [[ -z "$pid" ]] || perCarried "$row"
  log "$row: ${mbits[$row]:-?} Mbit/s, RTT avg ${rtt[$row]:-?} ms, median ${rttMedian[$row]:-?} ms, median under load ${rttLoaded[$row]:-?} ms;" \
    "A's tunnel process ${senderCpu[$row]:-?} CPU-s/Gbit, ${madvisePerGB[$row]:-?} madvise/GB"
}

# --- the rows -------------------------------------------------------------------------------------
# Each measures one row and leaves nothing of itself running.

# plain veth through the relay namespace.
measureVeth() {
  local row="$1"
  log "$row"
  waitFor 5 reachable "$nsA" 10.202.2.2 && measure "$row" 10.202.2.2 || note[$row]="no route"
  stopAll
}

# The floor: bench_tunnel_floor as relay in the relay namespace and as tunnel end in A and B. Its
# TUN devices are persistent, so they are removed after the row: the wireguard row uses
# 10.67.0.0/24 too.
floorIf="${tag}f"
floorUp() {  # ns address relayAddress
  ip -n "$1" tuntap add mode tun name "$floorIf" &&
    ip -n "$1" addr add "$2/24" dev "$floorIf" &&
    ip -n "$1" link set "$floorIf" up || return 1
  start "$1" "floor-$1" "$floor" tun "$floorIf" "$3" 7444
  [[ "$1" == "$nsA" ]] && floorA="${pids[-1]}"
  return 0
}
measureFloor() {
  local row="$1"
  if [[ -z "$floor" ]]; then
    note[$row]="skipped: bench_tunnel_floor not built under $buildDir"
    return
  fi
  log "$row"
  start "$nsR" floor-relay "$floor" relay 7444
  if waitFor 5 listening "$nsR" 7444; then
    if floorUp "$nsA" 10.67.0.2 10.202.1.1 && floorUp "$nsB" 10.67.0.3 10.202.2.1 &&
       waitFor 10 reachable "$nsA" 10.67.0.3; then
      measure "$row" 10.67.0.3 "$floorA"
      countCalls "$row" "$floorA" 10.67.0.3
    else
      note[$row]="did not come up: $(cat "$work"/floor-*.log 2>/dev/null | tail -n 1)"
    fi
  else
    note[$row]="the floor relay did not listen"
  fi
  stopAll
  for ns in "$nsA" "$nsB"; do ip -n "$ns" link del "$floorIf" 2>/dev/null || true; done
}

# packetmoor: the test relay and two daemons, started through their control sockets.
# measurePacketmoor ROW PACKETMOOR TESTRELAY STARTER
measurePacketmoor() {
  local row="$1" daemon="$2" relay="$3" starter="$4" daemonA
  log "$row"
  relayKey="$work/relay.key"
  head -c 24 /dev/urandom | base64 | tr -d '\n' | head -c 32 >"$relayKey"
  start "$nsR" relay "$relay" --listen 0.0.0.0 --port 7443 --key-file "$relayKey"
  if waitFor 5 listening "$nsR" 7443; then
    rm -rf "$work/a.sock" "$work/b.sock" "$work/a-state" "$work/b-state"
    start "$nsA" daemon-a "$daemon" --socket "$work/a.sock" --state-dir "$work/a-state" --tun vtun0 --log-stderr
    daemonA="${pids[-1]}"
    start "$nsB" daemon-b "$daemon" --socket "$work/b.sock" --state-dir "$work/b-state" --tun vtun0 --log-stderr
    receiver="${pids[-1]}"
    if waitFor 5 test -S "$work/a.sock" && waitFor 5 test -S "$work/b.sock" &&
       ip netns exec "$nsA" "$starter" "$work/a.sock" 10.202.1.1 7443 10.66.0.2 "$relayKey" 15 2>>"$work/starter.log" &&
       ip netns exec "$nsB" "$starter" "$work/b.sock" 10.202.2.1 7443 10.66.0.3 "$relayKey" 15 2>>"$work/starter.log" &&
       waitFor 15 reachable "$nsA" 10.66.0.3; then
      measure "$row" 10.66.0.3 "$daemonA"
      countCalls "$row" "$daemonA" 10.66.0.3
    else
      note[$row]="did not come up: $(tail -n 1 "$work/starter.log" 2>/dev/null)"
    fi
  else
    note[$row]="the test relay did not listen"
  fi
  receiver=""
  stopAll
}

# openvpn over TCP with CHACHA20-POLY1305, server in the relay namespace; its throwaway PKI is
# made once, before the first round. Each round's server listens on a port of its own, so no
# connection of the round before stands in its way.
makeOpenvpnPki() {
  pki="$work/pki"; mkdir -p "$pki/ccd"
  (
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
      -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    for name in server clientA clientB; do
      usage=clientAuth; [[ $name == server ]] && usage=serverAuth
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key -out $name.csr -subj /CN=$name
      printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' $usage >$name.ext
      openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out $name.crt -extfile $name.ext
    done
    echo "ifconfig-push 10.68.0.2 255.255.255.0" >ccd/clientA
    echo "ifconfig-push 10.68.0.3 255.255.255.0" >ccd/clientB
  ) >"$work/pki.log" 2>&1
}
measureOpenvpn() {  # ROW PORT
  local row="$1" port="$2" openvpnA
  if [[ "${havePackage[openvpn]}" != 1 ]]; then
    note[$row]="skipped: openvpn not available"
    return
  fi
  log "$row"
  local common=(--dev-type tun --data-ciphers CHACHA20-POLY1305 --disable-dco --ca "$pki/ca.crt" --verb 3)
  : >"$work/openvpn-a.log"
  start "$nsR" openvpn-server openvpn --dev "${tag}os" --proto tcp-server --port "$port" --topology subnet \
    --server 10.68.0.0 255.255.255.0 --client-to-client --client-config-dir "$pki/ccd" --dh none \
    --cert "$pki/server.crt" --key "$pki/server.key" --keepalive 10 60 "${common[@]}"
  if waitFor 10 listening "$nsR" "$port"; then
    start "$nsA" openvpn-a openvpn --client --dev "${tag}oa" --proto tcp-client --remote 10.202.1.1 "$port" --nobind \
      --remote-cert-tls server --cert "$pki/clientA.crt" --key "$pki/clientA.key" "${common[@]}"
    openvpnA="${pids[-1]}"
    start "$nsB" openvpn-b openvpn --client --dev "${tag}ob" --proto tcp-client --remote 10.202.2.1 "$port" --nobind \
      --remote-cert-tls server --cert "$pki/clientB.crt" --key "$pki/clientB.key" "${common[@]}"
    if waitFor 30 reachable "$nsA" 10.68.0.3; then
      if grep -q "Data Channel: cipher 'CHACHA20-POLY1305'" "$work/openvpn-a.log"; then
        measure "$row" 10.68.0.3 "$openvpnA"
      else
        note[$row]="data cipher is not CHACHA20-POLY1305"
      fi
    else
      note[$row]="did not come up"
    fi
  else
    note[$row]="server did not listen"
  fi
  stopAll
}

# wireguard-go: hub in the relay namespace, which forwards between its peers; keys made once.
makeWireguardKeys() {
  for side in r a b; do
    wg genkey >"$work/wg-$side.key"
    wg pubkey <"$work/wg-$side.key" >"$work/wg-$side.pub"
  done
}
wgUp() {  # ns side address
  local ifname="${tag}w$2"
  start "$1" "wireguard-$2" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname"
  [[ "$2" != a ]] || wireguardA="${pids[-1]}"
  waitFor 5 test -S "/var/run/wireguard/$ifname.sock" || return 1
  ip -n "$1" addr add "$3/24" dev "$ifname"
  ip -n "$1" link set "$ifname" up
}
measureWireguard() {
  local row="$1" pubR side
  if [[ "${havePackage[wireguard-go]}" != 1 || "${havePackage[wireguard-tools]}" != 1 ]]; then
    note[$row]="skipped: wireguard-go or wireguard-tools not available"
    return
  fi
  log "$row"
  pubR="$(cat "$work/wg-r.pub")"
  if wgUp "$nsR" r 10.67.0.1 && wgUp "$nsA" a 10.67.0.2 && wgUp "$nsB" b 10.67.0.3; then
    ip netns exec "$nsR" wg set "${tag}wr" private-key "$work/wg-r.key" listen-port 51820 \
      peer "$(cat "$work/wg-a.pub")" allowed-ips 10.67.0.2/32 \
      peer "$(cat "$work/wg-b.pub")" allowed-ips 10.67.0.3/32
    ip netns exec "$nsA" wg set "${tag}wa" private-key "$work/wg-a.key" \
      peer "$pubR" allowed-ips 10.67.0.0/24 endpoint 10.202.1.1:51820 persistent-keepalive 25
    ip netns exec "$nsB" wg set "${tag}wb" private-key "$work/wg-b.key" \
      peer "$pubR" allowed-ips 10.67.0.0/24 endpoint 10.202.2.1:51820 persistent-keepalive 25
    if waitFor 10 reachable "$nsB" 10.67.0.1 && waitFor 10 reachable "$nsA" 10.67.0.3; then
      measure "$row" 10.67.0.3 "$wireguardA"
    else
      note[$row]="did not come up"
    fi
  else
    note[$row]="interface did not come up"
  fi
  stopAll
  # The next round's wgUp waits for a fresh control socket and takes the same interface names.
  rm -f /var/run/wireguard/"${tag}"w?.sock
  for side in r a b; do
    local ns="$nsR"; [[ $side == a ]] && ns="$nsA"; [[ $side == b ]] && ns="$nsB"
    waitFor 5 bash -c "! ip -n '$ns' link show '${tag}w$side'" || ip -n "$ns" link del "${tag}w$side" 2>/dev/null || true
  done
}

# --- the rounds -----------------------------------------------------------------------------------
# Every round measures every row, one after another, in an order that turns round between rounds
# (the second round runs the first one's order backwards), so that no row always runs on a machine
# that another has just warmed, and a drift in the machine's state over the run weighs on every
# row alike. Each round's ratios are taken between that round's rows.
kinds=(veth)
[[ "$onlyPacketmoor" == 0 ]] && kinds+=(floor)
kinds+=(packetmoor)
[[ -n "$baselineDir" ]] && kinds+=(baseline)
[[ "$onlyPacketmoor" == 0 ]] && kinds+=(openvpn wireguard)
declare -A kindName=([veth]="plain veth" [floor]="floor (no crypto)" [packetmoor]="packetmoor"
                     [baseline]="packetmoor (baseline)" [openvpn]="openvpn-tcp" [wireguard]="wireguard-go")
# rowOf KIND ROUND: the row's name ("packetmoor", "packetmoor 2", ...).
rowOf() { if [[ $2 -gt 1 ]]; then echo "${kindName[$1]} $2"; else echo "${kindName[$1]}"; fi; }
rows=()
for ((round = 1; round <= rounds; round++)); do
  for kind in "${kinds[@]}"; do rows+=("$(rowOf "$kind" "$round")"); done
done

if [[ "$onlyPacketmoor" == 0 ]]; then
  [[ "${havePackage[openvpn]}" == 1 ]] && makeOpenvpnPki
  [[ "${havePackage[wireguard-go]}" == 1 && "${havePackage[wireguard-tools]}" == 1 ]] && makeWireguardKeys
fi
declare -A roundOrder=()
for ((round = 1; round <= rounds; round++)); do
  roundLoad[$round]="$(cut -d' ' -f1-3 /proc/loadavg)"
  order=("${kinds[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#kinds[@]} - 1; i >= 0; i--)); do order+=("${kinds[$i]}"); done
  fi
  roundOrder[$round]="${order[*]}"
  log "round $round of $rounds: ${order[*]}"
  for kind in "${order[@]}"; do
    row="$(rowOf "$kind" "$round")"
    case "$kind" in
      veth) measureVeth "$row" ;;
      floor) measureFloor "$row" ;;
      packetmoor) measurePacketmoor "$row" "$packetmoor" "$testrelay" "$starter" ;;
      baseline) measurePacketmoor "$row" "$baselinePacketmoor" "$baselineRelay" "$baselineStarter" ;;
      openvpn) measureOpenvpn "$row" $((1193 + round)) ;;
      wireguard) measureWireguard "$row" ;;
    esac
  done
done

stopBusy

# --- report ----------------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
diffms() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "n/a"; else printf "%.3f", a - b }'; }
# median DECIMALS VALUE...: of the values that are figures ("n/a" and empty ones left out).
median() {
  local decimals="$1"; shift
  printf '%s\n' "$@" | grep -E '^-?[0-9.]+$' | sort -g | awk -v d="$decimals" \
    '{ v[NR] = $1 } END { if (!NR) print "n/a"; else printf "%.*f\n", d, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo
echo "Tunnel benchmark: iperf3 TCP, 1 flow, ${seconds} s; ping ${pings} x ${interval} s; A -> B; $rounds round(s)$([[ "$busy" -gt 0 ]] &&
  echo "; $busy busy loops beside it for the whole run")"
echo "host: $(nproc) cores, $(uname -r), load average at start: $loadAtStart, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ -z "$peerVersions" ]] || echo "peers: $peerVersions"
echo
printf '| %-26s | %8s | %8s | %8s | %8s | %12s | %15s | %10s | %9s | %10s | %10s | %9s | %s\n' "path" "Mbit/s" "RTT avg" "RTT min" "RTT med" "avg - veth" "median - veth" "med loaded" "calls/ping" "A CPU/Gbit" "madvise/GB" "B CPU/GB" "note"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "----------------------------" "----------" "----------" "----------" "----------" "--------------" "-----------------" "------------" "-----------" "------------" "------------" "-----------" "------"
for ((round = 1; round <= rounds; round++)); do
  veth="$(rowOf veth "$round")"
  for kind in "${kinds[@]}"; do
    row="$(rowOf "$kind" "$round")"
    printf '| %-26s | %8s | %8s | %8s | %8s | %12s | %15s | %10s | %9s | %10s | %10s | %9s | %s\n' "$row" "${mbits[$row]:-n/a}" "${rtt[$row]:-n/a}" \
      "${rttMin[$row]:-n/a}" "${rttMedian[$row]:-n/a}" "$(diffms "${rtt[$row]:-}" "${rtt[$veth]:-}")" \
      "$(diffms "${rttMedian[$row]:-}" "${rttMedian[$veth]:-}")" "${rttLoaded[$row]:-n/a}" "${calls[$row]:-n/a}" \
      "${senderCpu[$row]:-n/a}" "${madvisePerGB[$row]:-n/a}" "${receiverCpu[$row]:-n/a}" "${note[$row]:-}"
  done
done
echo "(RTT in ms; \"- veth\": against the plain veth row of the same round; med loaded: median RTT of the pings"
echo " beside the iperf3 flow; A CPU/Gbit and madvise/GB: CPU seconds and madvise calls of the tunnel's process"
echo " in A, the sending side, over the flow; B CPU/GB: CPU seconds of the receiving daemon per GB it received"
echo " during the flow, packetmoor rows)"
echo

# Per round, every figure against the same round's rows; then the median of the rounds' figures.
declare -a vsOpenvpn=() vsWireguard=() vsVeth=() rttOverVeth=() rttOverVethAvg=() rttOverFloor=() vsBaseline=() rttOverBaseline=()
for ((round = 1; round <= rounds; round++)); do
  ours="$(rowOf packetmoor "$round")" veth="$(rowOf veth "$round")" floorRow="$(rowOf floor "$round")"
  openvpnRow="$(rowOf openvpn "$round")" wireguardRow="$(rowOf wireguard "$round")" theirs="$(rowOf baseline "$round")"
  vsOpenvpn+=("$(ratio "${mbits[$ours]:-}" "${mbits[$openvpnRow]:-}")")
  vsWireguard+=("$(ratio "${mbits[$ours]:-}" "${mbits[$wireguardRow]:-}")")
  vsVeth+=("$(ratio "${mbits[$ours]:-}" "${mbits[$veth]:-}")")
  rttOverVeth+=("$(diffms "${rttMedian[$ours]:-}" "${rttMedian[$veth]:-}")")
  rttOverVethAvg+=("$(diffms "${rtt[$ours]:-}" "${rtt[$veth]:-}")")
  rttOverFloor+=("$(diffms "${rttMedian[$ours]:-}" "${rttMedian[$floorRow]:-}")")
  line="round $round (load ${roundLoad[$round]}; order: ${roundOrder[$round]}): packetmoor ${mbits[$ours]:-n/a} Mbit/s"
  if [[ "$onlyPacketmoor" == 0 ]]; then
    line+=", ${vsOpenvpn[-1]}x openvpn-tcp (${mbits[$openvpnRow]:-n/a}), ${vsWireguard[-1]}x wireguard-go (${mbits[$wireguardRow]:-n/a})"
  fi
  line+=", ${vsVeth[-1]}x plain veth (${mbits[$veth]:-n/a}); RTT - plain veth: median ${rttOverVeth[-1]} ms, avg ${rttOverVethAvg[-1]} ms"
  [[ "$onlyPacketmoor" == 0 ]] && line+="; RTT - floor: median ${rttOverFloor[-1]} ms"
  echo "$line"
  if [[ -n "$baselineDir" ]]; then
    vsBaseline+=("$(ratio "${mbits[$ours]:-}" "${mbits[$theirs]:-}")")
    rttOverBaseline+=("$(diffms "${rttMedian[$ours]:-}" "${rttMedian[$theirs]:-}")")
    echo "  against the baseline: ${mbits[$ours]:-n/a} against ${mbits[$theirs]:-n/a} Mbit/s (${vsBaseline[-1]}x)," \
      "RTT median ${rttOverBaseline[-1]} ms, med loaded ${rttLoaded[$ours]:-n/a} against ${rttLoaded[$theirs]:-n/a} ms," \
      "A CPU ${senderCpu[$ours]:-n/a} against ${senderCpu[$theirs]:-n/a} s/Gbit," \
      "madvise ${madvisePerGB[$ours]:-n/a} against ${madvisePerGB[$theirs]:-n/a} per GB," \
      "B CPU ${receiverCpu[$ours]:-n/a} against ${receiverCpu[$theirs]:-n/a} s/GB"
  fi
done
echo
of="(median of $rounds round(s), each against its own round's rows)"
[[ $rounds -gt 1 ]] || of="(against the same round's rows)"
if [[ "$onlyPacketmoor" == 0 ]]; then
  echo "packetmoor / openvpn-tcp throughput: $(median 2 "${vsOpenvpn[@]}") (goal >= 1.5) $of"
  echo "packetmoor / wireguard-go throughput: $(median 2 "${vsWireguard[@]}") $of"
fi
echo "packetmoor / plain veth throughput: $(median 2 "${vsVeth[@]}") $of"
echo "packetmoor RTT - plain veth RTT: median $(median 3 "${rttOverVeth[@]}") ms, avg $(median 3 "${rttOverVethAvg[@]}") ms (goal < 0.3) $of"
if [[ -n "$baselineDir" ]]; then
  echo "packetmoor / baseline throughput: $(median 2 "${vsBaseline[@]}"); RTT median difference $(median 3 "${rttOverBaseline[@]}") ms $of"
fi
if [[ "$onlyPacketmoor" == 0 ]]; then
  echo "packetmoor RTT - floor RTT: median $(median 3 "${rttOverFloor[@]}") ms (what packetmoor adds beyond the floor) $of"
fi
