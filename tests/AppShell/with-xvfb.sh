#!/usr/bin/env bash
# Runs a command on a private Xvfb display with Qt's xcb platform. Skips (exit 0 with a note)
# where Xvfb is missing. XVFB_SCREEN sets the screen (default 1280x800x24).
set -euo pipefail
if ! command -v Xvfb >/dev/null; then
  echo "with-xvfb: Xvfb missing; skipped"
  exit 0
fi
dir=$(mktemp -d -t veltrune-xvfb.XXXXXX)
exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp >"$dir/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$dir"' EXIT
# Up to a minute on a loaded machine; no longer than Xvfb runs.
for _ in $(seq 1 1200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n1 "$dir/display")
[ -n "$display" ] || { echo "with-xvfb: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@"
