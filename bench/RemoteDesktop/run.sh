#!/usr/bin/env bash
# The remote-desktop host's capture-to-access-unit path against ffmpeg's x11grab + libx264, on
# private Xvfb displays with a changing scene (the whole screen scrolls at 60 ticks a second while
# text and blocks appear, drawn by `bench_rd_host --scene`).
#
# Per size (1280x720 and 1920x1080):
#   host     bench_rd_host: X11 capture (MIT-SHM, DAMAGE, our conversion to YUV 4:2:0) and the host's
#            encoder (libx264 through libavcodec, --preset, zerolatency, High, no B-frames, key
#            frame every 5 s, bit rate width x height x fps x 0.15 clamped to 4..40 Mbit/s, cap
#            1.5x), all on the capture thread as in the host. Latency: start of the screen read
#            to the finished access unit.
#   ffmpeg   ffmpeg -f x11grab at the same frame rate, size, preset, tune, profile, bit rate,
#            cap and key-frame interval, into the null muxer.
# Both are pinned to one CPU (taskset) with one encoder thread; the X server and the scene run on
# other CPUs. Both are measured the same way (cpu_window.py): started afresh, their first second
# (start-up, encoder creation, first key frame) left out, then CPU time (all threads, from /proc)
# and frames (from each one's progress lines, ten a second) over the same N-second window. Rounds
# alternate the order: odd rounds run the host first, even rounds ffmpeg first. Each row gives the
# load average at its start.
#
# Usage: bench/RemoteDesktop/run.sh [--seconds N] [--rounds R] [--preset P] [--cpu N]
#                                   [--sizes "1280x720 1920x1080"] [--build-dir DIR]
# Installs ffmpeg (Debian's package) with apt-get when missing.
set -euo pipefail

seconds=10
rounds=3
preset=superfast
cpu=2
sizes="1280x720 1920x1080"
buildDir=""
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --preset) preset="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --build-dir) buildDir="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--rounds R] [--preset P] [--cpu N] [--sizes \"WxH ...\"] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

if [[ -z "$buildDir" ]]; then
  buildDir="$repo/build/default"
  if [[ ! -x "$buildDir/bench/RemoteDesktop/bench_rd_host" ]]; then
    (cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default -j3 --target bench_rd_host)
  fi
fi
bench="$buildDir/bench/RemoteDesktop/bench_rd_host"
window="$repo/bench/RemoteDesktop/cpu_window.py"

if ! command -v ffmpeg >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi

ncpu=$(nproc)
others="0-$((ncpu - 1))"
[[ $ncpu -gt 1 ]] && others=$(seq -s, 0 $((ncpu - 1)) | tr ',' '\n' | grep -vx "$cpu" | paste -sd,)

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

load() { cut -d' ' -f1 /proc/loadavg; }

fps=30
echo "seconds per row: $seconds after a 1 s warm-up, $rounds rounds, preset $preset, fps $fps, measured on CPU $cpu"
echo "peer: $(ffmpeg -hide_banner -version | head -n1) ($(dpkg-query -W -f '${Package} ${Version}' ffmpeg 2>/dev/null || echo 'not from a package'))"
for size in $sizes; do
  w=${size%x*}; h=${size#*x}
  rate=$(python3 -c "print(min(40000000, max(4000000, int($w*$h*$fps*0.15))))")
  cap=$((rate * 3 / 16 * 8))
  numfile=$(mktemp)
  exec {fd}>"$numfile"
  taskset -c "$others" Xvfb -displayfd "$fd" -screen 0 "${size}x24" -nolisten tcp -br >/dev/null 2>&1 &
  xvfb=$!; pids+=("$xvfb")
  exec {fd}>&-
  for _ in $(seq 50); do [[ -s "$numfile" ]] && break; sleep 0.1; done
  display=":$(head -n1 "$numfile")"; rm -f "$numfile"
  taskset -c "$others" "$bench" --display "$display" --scene &
  scene=$!; pids+=("$scene")
  sleep 1

  host() {
    local progress; progress=$(mktemp)
    local out; out=$(python3 "$window" --warmup 1 --seconds "$seconds" --progress "$progress" -- \
      taskset -c "$cpu" "$bench" --display "$display" --seconds "$((seconds + 1))" --fps "$fps" --preset "$preset" \
      --threads 1 --progress "$progress")
    rm -f "$progress"
    local measured; measured=$(grep '^frames=' <<<"$out")
    local own; own=$(grep '^host ' <<<"$out" | sed -E 's/.*(latency median [0-9.]+ ms p95 [0-9.]+ ms).*/\1/')
    echo "  host   $size: $measured ($own)"
  }
  ffmpeg_row() {
    local progress; progress=$(mktemp)
    local log; log=$(mktemp)
    local out; out=$(python3 "$window" --warmup 1 --seconds "$seconds" --progress "$progress" --stop -- \
      taskset -c "$cpu" ffmpeg -nostdin -hide_banner -loglevel error -progress "$progress" -stats_period 0.1 \
      -f x11grab -framerate "$fps" -video_size "$size" -draw_mouse 0 -i "$display" -t "$((seconds + 5))" \
      -pix_fmt yuv420p -c:v libx264 -preset "$preset" -tune zerolatency -profile:v high \
      -bf 0 -g $((fps * 5)) -b:v "$rate" -maxrate "$cap" -bufsize "$cap" -threads 1 -f null - 2>"$log") || {
        tail -n 20 "$log"; exit 1; }
    rm -f "$progress" "$log"
    echo "  ffmpeg $size: $(grep '^frames=' <<<"$out")"
  }
  for round in $(seq "$rounds"); do
    echo "round $round, $size, load $(load):"
    if (( round % 2 == 1 )); then host; ffmpeg_row; else ffmpeg_row; host; fi
  done

  kill "$scene" "$xvfb"; wait "$scene" "$xvfb" 2>/dev/null || true
  pids=()
done
