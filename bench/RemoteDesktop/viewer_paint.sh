#!/usr/bin/env bash
# What X shared memory saves the remote-desktop viewer: a window on a private Xvfb (the xcb
# platform) paints a 1920x1080 stream's picture 30 times a second as the viewer's screen view does
# (bench_rd_viewer_paint), with Qt's MIT-SHM backing store and with QT_XCB_NO_MITSHM=1 (the
# picture then goes through the X socket), rounds alternating. Two window sizes: the viewer's
# default 1100x700 (the picture converted down to 1100x619) and 1920x1080 (full screen, one to
# one).
#
# Usage: bench/RemoteDesktop/viewer_paint.sh [--rounds N] [--seconds N] [--build-dir DIR]
set -euo pipefail

rounds=3
seconds=8
buildDir=""
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() { echo "usage: $0 [--rounds N] [--seconds N] [--build-dir DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) buildDir="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ "$rounds" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ && "$rounds" -gt 0 && "$seconds" -gt 0 ]] || usage
bin="${buildDir:-$repo/build/default}/bench/RemoteDesktop/bench_rd_viewer_paint"
[ -x "$bin" ] || { echo "viewer_paint: $bin is missing; build the target bench_rd_viewer_paint" >&2; exit 1; }

work=$(mktemp -d -t veltrune-viewerpaint.XXXXXX)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "viewer_paint: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb
unset QT_XCB_NO_MITSHM

echo "load before: $(cat /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for window in 1100x700 1920x1080; do
    timeout $((seconds + 30)) "$bin" --xserver "$xvfb" --seconds "$seconds" --window "$window"
    QT_XCB_NO_MITSHM=1 timeout $((seconds + 30)) "$bin" --xserver "$xvfb" --seconds "$seconds" --window "$window"
  done
done
echo "load after: $(cat /proc/loadavg)"
