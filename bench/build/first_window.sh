#!/usr/bin/env bash
# Time from `bash scripts/run.sh` to its first window on a fresh clone. Clones REF of this
# repository into a temporary folder, points ccache at an empty folder of its own, starts a
# private Xvfb and runs the clone's run.sh on it until the window "Quorlane" is mapped, then stops
# the run. As root the run gets a network namespace of its own, so its daemon's TUN device and
# the test peers meet no other run on this machine. The packages must be installed already
# (scripts/install-deps.sh): the figure is the build's and the start's, not apt's.
#
# Usage: bash bench/build/first_window.sh [--ref REF] [--cpus LIST] [--keep]
#   --ref REF    what to clone (default HEAD)
#   --cpus LIST  pins the run with taskset -c LIST (the build's -j follows, as nproc counts LIST)
#   --keep       keeps the clone and its logs (default: only the logs are kept)
# Needs xwininfo (Debian: x11-utils) to see the window.
set -euo pipefail
cd "$(dirname "$0")/../.."

ref=HEAD cpus="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --ref) ref=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--ref REF] [--cpus LIST] [--keep]" >&2; exit 2 ;;
  esac
done
command -v xwininfo >/dev/null || { echo "first_window: needs xwininfo (apt-get install x11-utils)" >&2; exit 2; }

work=$(mktemp -d -t veltrune-first-window.XXXXXX)
git clone -q --no-local "$PWD" "$work/src"
git -C "$work/src" checkout -q "$(git rev-parse "$ref")"
mkdir "$work/ccache"

# Xvfb picks a free display number itself and writes it on descriptor 3 once it listens: no race
# with another server starting beside this one for a number that looked free.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
run=""
sampler=""
stop() {
  if [ -n "$run" ]; then kill -TERM "$run" 2>/dev/null || true; wait "$run" 2>/dev/null || true; fi
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$keep" -eq 0 ]; then rm -rf "$work/src" "$work/ccache"; fi
  echo "first_window: logs in $work"
}
trap stop EXIT
# Up to a minute for the number, on a loaded machine.
for _ in $(seq 1 1200); do [ -s "$work/display" ] && break; kill -0 "$xvfb" 2>/dev/null || break; sleep 0.05; done
[ -s "$work/display" ] || { echo "first_window: Xvfb gave no display (see $work/xvfb.log)" >&2; exit 1; }
display=":$(head -1 "$work/display")"
for _ in $(seq 1 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
isolate=()
[ "$(id -u)" -eq 0 ] && isolate=(unshare --net bash -c 'ip link set lo up && exec "$@"' isolate)

# The load average every 15 s while it runs.
(while sleep 15; do cut -d' ' -f1 /proc/loadavg; done) >"$work/load.log" &
sampler=$!

echo "first_window: $(git -C "$work/src" log --oneline -1), $(${pin[@]+"${pin[@]}"} nproc) of $(nproc) cores," \
     "load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
(cd "$work/src" && DISPLAY="$display" CCACHE_DIR="$work/ccache" \
   exec ${isolate[@]+"${isolate[@]}"} ${pin[@]+"${pin[@]}"} bash scripts/run.sh) </dev/null >"$work/run.log" 2>&1 &
run=$!

# Bounded: a build that takes more than three hours is a failure here.
shown=""
for _ in $(seq 1 21600); do
  if xwininfo -display "$display" -name Quorlane 2>/dev/null | grep -q 'Map State: IsViewable'; then
    shown=$(date +%s.%N); break
  fi
  kill -0 "$run" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$shown" ]; then
  echo "first_window: no window; the run's output:" >&2
  tail -n 30 "$work/run.log" >&2
  exit 1
fi
loads=$(sort -n "$work/load.log" | sed -n '1p;$p' | paste -sd' ')
echo "first_window: window after $(awk -v a="$start" -v b="$shown" 'BEGIN { printf "%.0f", b - a }') s;" \
     "load now $(cut -d' ' -f1-3 /proc/loadavg), 1-minute load between ${loads:-?} while it ran;" \
     "$(grep -c '^\[[1-9][0-9]*/[0-9]*\] ' "$work/run.log" || true) build steps"
