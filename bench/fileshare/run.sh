#!/usr/bin/env bash
# File-share throughput on loopback, side by side:
#   download   one 1 GiB file with curl, from our server (bench_fileshare_server, sendfile), from
#              our server with the kernel's own bound on a socket's unsent bytes (the whole send
#              buffer, as before the share kept them few) and from nginx (sendfile on); --runs
#              rounds, after the file is in the page cache
#   link       one 256 MiB file with curl over a link between two namespaces the bench makes, at
#              the overlay's MTU of 1,400: a plain veth pair; one whose frames cross a delay line
#              (bench_fileshare_delay_line) --delay ms each way, as fast as the line carries them;
#              and the same held to --rate Mbit/s (tbf), as an overlay's speed; from our server
#              with its bound on unsent bytes and with the kernel's; --runs rounds, alternating
#   pinned     the kernel memory held on our side by 4 addresses x 16 connections that ask for a
#              64 MiB file and read nothing, with our bound on unsent bytes and with the kernel's,
#              on loopback and in a namespace whose loopback has an MTU of 1,400 (admission.py
#              --pinned). Kept to 64 connections: with the kernel's bound they hold about 250 MB on
#              loopback, and TCP's memory limit is the whole machine's
#   listing    a folder of 1,000 entries from our server and nginx's autoindex (--runs rounds,
#              --seconds each), asked as members would ask: 8 addresses with 2 connections each
#              (bench_fileshare_listing_load, connections kept where the server keeps them), with
#              the folder unchanged between listings (our server keeps its sorted names) and with
#              its times set every 0.2 s (names read at every listing, as nginx always does); and
#              from one address with wrk (2 threads, 10 connections), also once from
#              python3 -m http.server. Our page is larger than nginx's (sizes are printed).
# Each round runs both servers, ours first in odd rounds and nginx first in even ones.
#   memory     our server's RSS while 1 and then 64 clients ask for a 50,000-entry listing and
#              never read, and after they left (listing_memory.py)
#   admission  a GET from another address while others hold places (slow downloads, connections
#              that send no head, from few or many addresses), and a client whose head follows
#              its connect by 50 ms during a connect flood from 32 addresses (admission.py)
# Goals: downloads, and listings from several addresses, at least as fast as nginx's; downloads
# with our bound on unsent bytes as fast as without it; listing memory bounded; what a connection
# whose peer reads nothing holds in our kernel bounded; no held download cut and the newcomer answered within 1 s while places are
# left; the slow-head client answered at least 9 times in 10.
#
# Usage: bench/fileshare/run.sh [--runs N] [--seconds N] [--build-dir DIR] [--delay MS] [--rate MBIT]
#                               [--busy N] [--only PART]...
#   --only download|link|pinned|listing|memory|admission: those parts alone (repeatable); all by
#   default (link and pinned need root, for namespaces: left out when not run as root)
#   --delay MS: the delay line's delay each way (default 10; 0 leaves the delayed links out)
#   --rate MBIT: the rate of the limited delayed link (default 400; 0 leaves it out)
#   --busy N: N busy loops of the bench's own beside everything it measures (a load to measure under)
# Installs nginx, wrk, curl and python3 with apt-get when missing (without starting nginx's
# service). Everything listens on 127.0.0.1, or in the namespaces the bench makes, at ports the
# kernel picks; every step has a time limit.

set -euo pipefail

runs=5
seconds=6
buildDir=""
delay=10
rate=400
busy=0
only=()
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

usage() { echo "usage: $0 [--runs N] [--seconds N] [--build-dir DIR] [--delay MS] [--rate MBIT] [--busy N] [--only download|link|pinned|listing|memory|admission]..." >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 1 && "$2" -le 20 ]] || usage; runs="$2"; shift 2 ;;
    --seconds) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 1 && "$2" -le 120 ]] || usage; seconds="$2"; shift 2 ;;
    --build-dir) [[ $# -ge 2 ]] || usage; buildDir="$2"; shift 2 ;;
    --delay) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -le 200 ]] || usage; delay="$2"; shift 2 ;;
    --rate) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -le 100000 ]] || usage; rate="$2"; shift 2 ;;
    --busy) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -le 32 ]] || usage; busy="$2"; shift 2 ;;
    --only) [[ $# -ge 2 && "$2" =~ ^(download|link|pinned|listing|memory|admission)$ ]] || usage; only+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done

log() { echo "[bench] $*" >&2; }
wanted() { [[ ${#only[@]} -eq 0 || " ${only[*]} " == *" $1 "* ]]; }
loadAtStart="$(cut -d' ' -f1-3 /proc/loadavg)"
sudo=""
[[ "$(id -u)" -eq 0 ]] || sudo="sudo"

# --- tools ---------------------------------------------------------------------------------------
ensurePackage() {  # package command
  command -v "$2" >/dev/null 2>&1 && return
  log "installing $1"
  # Debian starts nginx's service on installation; a policy that refuses it keeps port 80 free.
  local policy=/usr/sbin/policy-rc.d madePolicy=0
  if [[ "$1" == nginx && ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && madePolicy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends "$1" >/dev/null 2>&1 ||
    { $sudo apt-get update -qq >/dev/null 2>&1 && $sudo apt-get install -y -qq --no-install-recommends "$1" >/dev/null; }
  [[ "$madePolicy" == 1 ]] && $sudo rm -f "$policy"
  command -v "$2" >/dev/null 2>&1 || { echo "cannot install $1" >&2; exit 1; }
}
PATH="$PATH:/usr/sbin"
ensurePackage nginx nginx
ensurePackage wrk wrk
ensurePackage curl curl
ensurePackage python3 python3

# --- our server ----------------------------------------------------------------------------------
findBinary() { find "$buildDir" -type f -perm -u+x -name "$1" -print -quit 2>/dev/null || true; }
if [[ -z "$buildDir" ]]; then
  buildDir="$repo/build/default"
  if [[ -z "$(findBinary bench_fileshare_server)" || -z "$(findBinary bench_fileshare_listing_load)" ||
        -z "$(findBinary bench_fileshare_delay_line)" ]]; then
    log "building bench_fileshare_server, bench_fileshare_listing_load and bench_fileshare_delay_line"
    (cd "$repo" && cmake --preset default >/dev/null &&
      cmake --build --preset default -j3 --target bench_fileshare_server bench_fileshare_listing_load \
        bench_fileshare_delay_line >/dev/null)
  fi
fi
ours="$(findBinary bench_fileshare_server)"
load="$(findBinary bench_fileshare_listing_load)"
line="$(findBinary bench_fileshare_delay_line)"
[[ -n "$ours" && -n "$load" && -n "$line" ]] || { echo "a helper is missing under $buildDir" >&2; exit 1; }
if [[ "$(id -u)" -ne 0 ]]; then  # the link and pinned parts make network namespaces
  if [[ ${#only[@]} -gt 0 ]] && (wanted link || wanted pinned); then
    echo "the link and pinned parts make network namespaces: run them as root" >&2
    exit 1
  fi
  [[ ${#only[@]} -eq 0 ]] && { log "not root: the link and pinned parts are left out"; only=(download listing memory admission); }
fi

# --- data and servers ----------------------------------------------------------------------------
work="$(mktemp -d /tmp/veltrune-fileshare-bench-XXXXXX)"
pids=()
busyPids=()
namespaces=()
toucher=""
cleanup() {
  if [[ -n "$toucher" ]]; then kill "$toucher" 2>/dev/null || true; fi
  for pid in "${pids[@]}" "${busyPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${busyPids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
if [[ "$busy" -gt 0 ]]; then
  log "$busy busy loops beside the bench"
  for _ in $(seq 1 "$busy"); do
    timeout 7200 sh -c 'while :; do :; done' &
    busyPids+=($!)
  done
fi

chmod 755 "$work"  # nginx's workers run as another user
root="$work/root"
mkdir -p "$root/list" "$work/nginx"
log "making a folder of 1,000 entries"
for i in $(seq 1 900); do printf '%*s' $((i * 37 % 5000)) '' >"$root/list/file-$(printf %04d "$i").txt"; done
for i in $(seq 1 100); do mkdir "$root/list/folder-$(printf %03d "$i")"; done
if wanted download; then
  log "making a 1 GiB file"
  head -c $((1 << 30)) /dev/urandom >"$root/big.bin"
  cat "$root/big.bin" >/dev/null  # into the page cache, so every server reads from memory
fi

freePort() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waitPort() {  # port
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; exit 1
}

oursPort="$(freePort)"
"$ours" "$root" "$oursPort" >/dev/null &
pids+=($!)
kernelPort="$(freePort)"  # ours with the kernel's own bound on unsent bytes
"$ours" "$root" "$kernelPort" 0 >/dev/null &
pids+=($!)

nginxPort="$(freePort)"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginxPort;
    root $root;
    autoindex on;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

pythonPort="$(freePort)"
python3 -m http.server --bind 127.0.0.1 --directory "$root" "$pythonPort" >/dev/null 2>&1 &
pids+=($!)

waitPort "$oursPort"; waitPort "$kernelPort"; waitPort "$nginxPort"; waitPort "$pythonPort"

# --- download ------------------------------------------------------------------------------------
download() {  # port -> MiB/s
  local bytesPerSecond size
  read -r bytesPerSecond size < <(timeout 180 curl -s -o /dev/null --max-time 170 \
    -w '%{speed_download} %{size_download}\n' "http://127.0.0.1:$1/big.bin")
  [[ "$size" == $((1 << 30)) ]] || { echo "short download from port $1: $size bytes" >&2; exit 1; }
  awk -v b="$bytesPerSecond" 'BEGIN { printf "%.0f", b / 1048576 }'
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs "$1 PORT" --runs times against ours and nginx, alternating, so that a change in the
# machine's load falls on both alike: odd rounds ours then nginx, even rounds nginx then ours
# (neither always goes first, into a page cache or CPU frequency the other left). The results
# are left in oursRuns and nginxRuns, in round order. With a third port in $2, it runs between the
# two (its results in thirdRuns).
alternate() {
  oursRuns=(); nginxRuns=(); thirdRuns=()
  local round third="${2:-}"
  for round in $(seq 1 "$runs"); do
    if (( round % 2 == 1 )); then
      oursRuns+=("$("$1" "$oursPort")")
      [[ -n "$third" ]] && thirdRuns+=("$("$1" "$third")")
      nginxRuns+=("$("$1" "$nginxPort")")
    else
      nginxRuns+=("$("$1" "$nginxPort")")
      [[ -n "$third" ]] && thirdRuns+=("$("$1" "$third")")
      oursRuns+=("$("$1" "$oursPort")")
    fi
  done
}

if wanted download; then
  log "downloads: $runs runs each, alternating"
  alternate download "$kernelPort"
  oursRates=("${oursRuns[@]}"); nginxRates=("${nginxRuns[@]}"); kernelRates=("${thirdRuns[@]}")
  oursMedian="$(echo "${oursRates[*]}" | median)"
  nginxMedian="$(echo "${nginxRates[*]}" | median)"
  kernelMedian="$(echo "${kernelRates[*]}" | median)"
fi

# --- link ----------------------------------------------------------------------------------------
# Namespaces: S (our servers, 10.211.0.1), C (curl, 10.211.0.2), and for the delayed link D (the
# delay line between a veth pair to S and one to C); every link at an MTU of 1,400.
linkSize=$((256 << 20))
linkRun() {  # kind (plain, delayed or limited); leaves "ours-median kernel-median|ours runs|kernel runs" in linkResult
  local tag="vshare$$" s c d oursLink kernelLink round a b
  s="$tag-s"; c="$tag-c"; d="$tag-d"
  ip netns add "$s"; namespaces+=("$s"); ip netns add "$c"; namespaces+=("$c")
  ip -n "$s" link set lo up; ip -n "$c" link set lo up
  local pidsBefore=${#pids[@]}
  if [[ "$1" == plain ]]; then
    ip link add vs0 netns "$s" type veth peer name vc0 netns "$c"
  else
    ip netns add "$d"; namespaces+=("$d")
    ip link add vs0 netns "$s" type veth peer name vs1 netns "$d"
    ip link add vc0 netns "$c" type veth peer name vc1 netns "$d"
    ip -n "$d" link set vs1 mtu 1400 up; ip -n "$d" link set vc1 mtu 1400 up
    if [[ "$1" == limited ]]; then
      ip netns exec "$d" tc qdisc add dev vc1 root tbf rate "${rate}mbit" burst 256k latency 100ms ||
        { echo "no tbf qdisc: leave the limited link out with --rate 0" >&2; exit 1; }
    fi
    ip netns exec "$d" "$line" vs1 vc1 "$delay" >"$work/line.out" &
    pids+=($!)
    for _ in $(seq 1 100); do grep -q ready "$work/line.out" 2>/dev/null && break; sleep 0.1; done
  fi
  ip -n "$s" link set vs0 mtu 1400 up; ip -n "$c" link set vc0 mtu 1400 up
  ip -n "$s" addr add 10.211.0.1/24 dev vs0; ip -n "$c" addr add 10.211.0.2/24 dev vc0
  ip netns exec "$c" ping -c 1 -W 5 10.211.0.1 >/dev/null || { echo "the $1 link does not carry" >&2; exit 1; }
  ip netns exec "$s" "$ours" "$root" 0 - 10.211.0.1 >"$work/ours.port" &
  pids+=($!)
  ip netns exec "$s" "$ours" "$root" 0 0 10.211.0.1 >"$work/kernel.port" &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/ours.port" && -s "$work/kernel.port" ]] && break; sleep 0.1; done
  oursLink="$(head -1 "$work/ours.port")"; kernelLink="$(head -1 "$work/kernel.port")"
  fetch() {  # port -> MiB/s
    local bytesPerSecond size
    read -r bytesPerSecond size < <(ip netns exec "$c" timeout 300 curl -s -o /dev/null --max-time 290 \
      -w '%{speed_download} %{size_download}\n' "http://10.211.0.1:$1/link.bin")
    [[ "$size" == "$linkSize" ]] || { echo "short download over the $kind link: $size bytes" >&2; exit 1; }
    awk -v b="$bytesPerSecond" 'BEGIN { printf "%.0f", b / 1048576 }'
  }
  local kind="$1" o=() k=()
  for round in $(seq 1 "$runs"); do
    if (( round % 2 == 1 )); then a="$oursLink"; b="$kernelLink"; else a="$kernelLink"; b="$oursLink"; fi
    local first second
    first="$(fetch "$a")"; second="$(fetch "$b")"
    if (( round % 2 == 1 )); then o+=("$first"); k+=("$second"); else k+=("$first"); o+=("$second"); fi
  done
  for pid in "${pids[@]:$pidsBefore}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=("${pids[@]:0:$pidsBefore}")
  for ns in "$s" "$c" "$d"; do ip netns del "$ns" 2>/dev/null || true; done
  namespaces=()
  linkResult="$(echo "${o[*]}" | median) $(echo "${k[*]}" | median)|${o[*]}|${k[*]}"
}
if wanted link; then
  log "making a 256 MiB file"
  head -c "$linkSize" /dev/urandom >"$root/link.bin"
  cat "$root/link.bin" >/dev/null
  log "downloads over a veth pair at MTU 1,400: $runs runs each, alternating"
  linkRun plain
  plainLink="$linkResult"
  if [[ "$delay" -gt 0 ]]; then
    log "downloads over a link with $delay ms each way at MTU 1,400: $runs runs each, alternating"
    linkRun delayed
    delayedLink="$linkResult"
    if [[ "$rate" -gt 0 ]]; then
      log "downloads over the same link held to $rate Mbit/s: $runs runs each, alternating"
      linkRun limited
      limitedLink="$linkResult"
    fi
  fi
fi

# --- pinned --------------------------------------------------------------------------------------
if wanted pinned; then
  log "kernel memory held by 64 connections that read nothing: loopback, then loopback at MTU 1,400"
  pinned=""
  for unsent in "" "--unsent 0"; do
    pinned+="$(timeout 120 python3 "$repo/bench/fileshare/admission.py" "$ours" --pinned 4 $unsent)"$'\n'
  done
  for unsent in "" "--unsent 0"; do
    pinned+="MTU 1,400: $(timeout 120 unshare --net sh -c "ip link set lo mtu 1400 up &&
      python3 '$repo/bench/fileshare/admission.py' '$ours' --pinned 4 $unsent")"$'\n'
  done
fi

# --- listing -------------------------------------------------------------------------------------
members() {  # port -> requests/s from 8 addresses, 2 connections each (fails on any failed request)
  local rate failed
  read -r rate failed _ < <(timeout $((seconds + 30)) "$load" "$1" /list/ 8 2 "$seconds")
  [[ "$failed" == 0 ]] || { echo "$failed failed listings from port $1" >&2; exit 1; }
  echo "$rate"
}
listing() {  # port -> requests/s (fails on any error answer)
  local out
  out="$(timeout $((seconds + 30)) wrk -t2 -c10 -d"${seconds}s" --timeout 5s "http://127.0.0.1:$1/list/")"
  if grep -q 'Non-2xx' <<<"$out"; then echo "error answers from port $1" >&2; echo "$out" >&2; exit 1; fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}
check() {  # port -> entries in the listing (a sanity check that it is the same folder)
  curl -s --max-time 10 "http://127.0.0.1:$1/list/" | grep -Eo '(file-[0-9]{4}\.txt|folder-[0-9]{3})' | sort -u | wc -l
}
pageBytes() {  # port -> bytes of the listing page
  curl -s --max-time 10 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$1/list/"
}
# Our server keeps the sorted names of a folder that has not changed for a second and reads only
# each entry's attributes again; nginx reads the folder at every listing. The listing is measured
# as it stands (unchanged between listings) and with the folder's times set every 0.2 s, so that
# our server reads and sorts its names at every listing as nginx does.
startTouching() {  # bounded: it ends on its own should nobody stop it
  ( for _ in $(seq 1 $(( (seconds + 35) * 5 ))); do touch "$root/list"; sleep 0.2; done ) >/dev/null 2>&1 &
  toucher=$!
  sleep 1.2  # whatever was kept is stale from now on
}
stopTouching() {
  [[ -n "$toucher" ]] && { kill "$toucher" 2>/dev/null || true; wait "$toucher" 2>/dev/null || true; }
  toucher=""
}
membersChanging() {  # port -> requests/s, as members(), with the folder changing meanwhile
  startTouching
  local rate
  rate="$(members "$1")"
  stopTouching
  echo "$rate"
}
if wanted listing; then
  for port in "$oursPort" "$nginxPort" "$pythonPort"; do
    [[ "$(check "$port")" == 1000 ]] || { echo "listing on port $port does not hold 1,000 entries" >&2; exit 1; }
  done
  oursPage="$(pageBytes "$oursPort")"; nginxPage="$(pageBytes "$nginxPort")"
  log "listings from 8 addresses: $runs runs each, alternating, ${seconds} s each"
  alternate members
  oursMembers=("${oursRuns[@]}"); nginxMembers=("${nginxRuns[@]}")
  oursMember="$(echo "${oursMembers[*]}" | median)"
  nginxMember="$(echo "${nginxMembers[*]}" | median)"
  log "listings from 8 addresses, the folder changing every 0.2 s: $runs runs each, alternating"
  alternate membersChanging
  oursChanging=("${oursRuns[@]}"); nginxChanging=("${nginxRuns[@]}")
  oursChange="$(echo "${oursChanging[*]}" | median)"
  nginxChange="$(echo "${nginxChanging[*]}" | median)"
  log "listings from one address: $runs runs each, alternating, wrk for ${seconds} s each"
  alternate listing
  oursListings=("${oursRuns[@]}"); nginxListings=("${nginxRuns[@]}")
  oursListing="$(echo "${oursListings[*]}" | median)"
  nginxListing="$(echo "${nginxListings[*]}" | median)"
  pythonListing="$(listing "$pythonPort")"
fi

# --- listing memory --------------------------------------------------------------------------------
if wanted memory; then
  log "listing memory: 50,000 entries, 1 and 64 clients that do not read"
  memory="$(timeout 300 python3 "$repo/bench/fileshare/listing_memory.py" "$ours")"
fi

# --- admission -----------------------------------------------------------------------------------
if wanted admission; then
  log "admission: a newcomer while others hold places; a slow-head client against a connect flood"
  admission="$(timeout 600 python3 "$repo/bench/fileshare/admission.py" "$ours")"
fi

# --- report --------------------------------------------------------------------------------------
if wanted download; then
  printf '\n%-34s %s\n' "1 GiB download (curl), MiB/s" "runs / median"
  printf '  %-32s %s / %s\n' "veltrune file share" "${oursRates[*]}" "$oursMedian"
  printf '  %-32s %s / %s\n' "ours, kernel's unsent bound" "${kernelRates[*]}" "$kernelMedian"
  printf '  %-32s %s / %s\n' "nginx (sendfile on)" "${nginxRates[*]}" "$nginxMedian"
  awk -v o="$oursMedian" -v n="$nginxMedian" 'BEGIN { printf "  %-32s %.0f %% (goal: at least 100 %%)\n", "ours / nginx", 100 * o / n }'
  awk -v o="$oursMedian" -v k="$kernelMedian" 'BEGIN { printf "  %-32s %.0f %% (goal: about 100 %%)\n", "ours / kernel'"'"'s bound", 100 * o / k }'
fi
linkReport() {  # title result
  local medians="${2%%|*}" rest="${2#*|}"
  printf '\n%-34s %s\n' "$1" "runs / median"
  printf '  %-32s %s / %s\n' "veltrune file share" "${rest%%|*}" "${medians%% *}"
  printf '  %-32s %s / %s\n' "ours, kernel's unsent bound" "${rest#*|}" "${medians#* }"
  awk -v o="${medians%% *}" -v k="${medians#* }" 'BEGIN { printf "  %-32s %.0f %% (goal: about 100 %%)\n", "ours / kernel'"'"'s bound", 100 * o / k }'
}
if wanted link; then
  linkReport "256 MiB over veth, MTU 1,400, MiB/s" "$plainLink"
  [[ -n "${delayedLink:-}" ]] && linkReport "the same, $delay ms each way, MiB/s" "$delayedLink"
  [[ -n "${limitedLink:-}" ]] && linkReport "the same, held to $rate Mbit/s, MiB/s" "$limitedLink"
fi
wanted pinned && printf '\n%s' "$pinned"
# members_report TITLE NOTE OURS_MEDIAN NGINX_MEDIAN OURS_RUNS... -- NGINX_RUNS...: one listing case,
# each server's runs and median, their ratio and the ratio run by run.
members_report() {
  local title=$1 note=$2 oursMed=$3 nginxMed=$4
  shift 4
  local ours=() nginx=()
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  nginx=("$@")
  printf '\n%-34s %s\n' "$title" "requests/s: runs / median"
  printf '  %-32s %s / %s\n' "veltrune file share" "${ours[*]}" "$oursMed"
  printf '  %-32s %s / %s\n' "nginx autoindex" "${nginx[*]}" "$nginxMed"
  awk -v o="$oursMed" -v n="$nginxMed" -v note="$note" 'BEGIN { printf "  %-32s %.2f x (%s)\n", "ours / nginx", o / n, note }'
  printf '  %-32s' "ours / nginx, run by run"
  for i in "${!ours[@]}"; do awk -v o="${ours[$i]}" -v n="${nginx[$i]}" 'BEGIN { printf " %.2f", o / n }'; done
  printf '\n'
}
if wanted listing; then
  members_report "1,000-entry listing, 8 addresses x 2" "goal: at least 1" "$oursMember" "$nginxMember" \
    "${oursMembers[@]}" -- "${nginxMembers[@]}"
  printf '  %-32s ours %s bytes, nginx %s bytes (ours closes each connection; nginx keeps them)\n' "listing page" "$oursPage" "$nginxPage"
  members_report "the same, folder changing every 0.2 s" "names read and sorted at every listing" \
    "$oursChange" "$nginxChange" "${oursChanging[@]}" -- "${nginxChanging[@]}"
  printf '\n%-34s %s\n' "1,000-entry listing, one address (wrk -c10)" "requests/s: runs / median"
  printf '  %-32s %s / %s\n' "veltrune file share" "${oursListings[*]}" "$oursListing"
  printf '  %-32s %s / %s\n' "nginx autoindex" "${nginxListings[*]}" "$nginxListing"
  printf '  %-32s %s\n' "python3 -m http.server" "$pythonListing"
  awk -v o="$oursListing" -v n="$nginxListing" 'BEGIN { printf "  %-32s %.2f x (two answers of one address made at a time)\n", "ours / nginx", o / n }'
  awk -v o="$oursListing" -v p="$pythonListing" 'BEGIN { printf "  %-32s %.1f x\n", "ours / python", o / p }'
fi
wanted memory && printf '\n%s\n' "$memory"
wanted admission && printf '\n%s\n' "$admission"
printf '\nload average at the start: %s, at the end: %s (nproc %s; busy loops of our own: %s)\n' "$loadAtStart" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$busy"
