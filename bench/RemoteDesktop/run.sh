#!/usr/bin/env bash
# The remote-desktop host's capture-to-access-unit path against ffmpeg's x11grab + libx264, in
# one run, on private Xvfb displays with a changing scene (the whole screen scrolls at 60 ticks a
# second while text and blocks appear, drawn by `bench_rd_host --scene`).
#
# Per size (1280x720 and 1920x1080):
#   host     bench_rd_host: X11 capture (MIT-SHM, DAMAGE, libswscale to YUV 4:2:0) and the host's
#            encoder (libx264 through libavcodec, --preset, zerolatency, High, no B-frames, key
#            frame every 5 s, bit rate width x height x fps x 0.15 clamped to 4..40 Mbit/s, cap
#            1.5x), all on the capture thread as in the host. Latency: start of the screen read
#            to the finished access unit.
#   ffmpeg   ffmpeg -f x11grab at the same frame rate, size, preset, tune, profile, bit rate,
#            cap and key-frame interval, into the null muxer; frame rate from its frame count.
# Both are pinned to one CPU (taskset) with one encoder thread; the X server and the scene run on
# other CPUs.
#
# Usage: bench/RemoteDesktop/run.sh [--seconds N] [--preset P] [--cpu N] [--build-dir DIR]
# Installs ffmpeg with apt-get when missing.
set -euo pipefail

seconds=10
preset=superfast
cpu=2
buildDir=""
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --preset) preset="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --build-dir) buildDir="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--preset P] [--cpu N] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

if [[ -z "$buildDir" ]]; then
  buildDir="$repo/build/default"
  if [[ ! -x "$buildDir/bench/RemoteDesktop/bench_rd_host" ]]; then
    (cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default -j3 --target bench_rd_host)
  fi
fi
bench="$buildDir/bench/RemoteDesktop/bench_rd_host"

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

fps=30
echo "seconds per row: $seconds, preset $preset, fps $fps, measured on CPU $cpu"
for size in 1280x720 1920x1080; do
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

  taskset -c "$cpu" "$bench" --display "$display" --seconds "$seconds" --fps "$fps" --preset "$preset" --threads 1

  log=$(mktemp)
  taskset -c "$cpu" ffmpeg -nostdin -hide_banner -benchmark -f x11grab -framerate "$fps" -video_size "$size" \
    -draw_mouse 0 -i "$display" -t "$((seconds + 1))" -pix_fmt yuv420p -c:v libx264 -preset "$preset" -tune zerolatency -profile:v high \
    -bf 0 -g $((fps * 5)) -b:v "$rate" -maxrate "$cap" -bufsize "$cap" -threads 1 -f null - 2>"$log" || {
      tail -n 20 "$log"; exit 1; }
  frames=$(grep -o 'frame= *[0-9]*' "$log" | tail -n1 | grep -o '[0-9]*$')
  bench_line=$(grep -o 'utime=[^ ]*s stime=[^ ]*s rtime=[^ ]*s' "$log" | tail -n1)
  utime=$(sed -E 's/.*utime=([0-9.]+)s.*/\1/' <<<"$bench_line")
  stime=$(sed -E 's/.*stime=([0-9.]+)s.*/\1/' <<<"$bench_line")
  rtime=$(sed -E 's/.*rtime=([0-9.]+)s.*/\1/' <<<"$bench_line")
  python3 -c "print('ffmpeg $size preset=$preset threads=1: %d frames in %.1f s = %.1f fps, cpu %.0f%% of one core' % ($frames, $rtime, $frames / $rtime, 100 * ($utime + $stime) / $rtime))"
  rm -f "$log"

  kill "$scene" "$xvfb"; wait "$scene" "$xvfb" 2>/dev/null || true
  pids=()
done
