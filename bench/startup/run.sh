#!/usr/bin/env bash
# Start-up: from exec to the first window on screen, the program (signed out: its login window)
# against a bare Qt window of the same size, side by side on a private Xvfb, rounds alternating.
# Per program the medians of: the window mapped, the first paint into it, the resident size and the
# shared objects mapped at that paint.
#
# The program's folders, keychain and API configuration are private to the run (a temporary 0700
# folder, removed at the end); its API address is a closed loopback port, so nothing leaves the
# machine.
#
# With --with-codecs a third program joins: ours with libavcodec, libswscale and libavutil preloaded
# (LD_PRELOAD), as they were when the program linked them, to show what that cost.
#
# Usage: bench/startup/run.sh [--rounds N] [--with-codecs] [--build-dir DIR]
set -euo pipefail

rounds=15
codecs=0
buildDir=""
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() { echo "usage: $0 [--rounds N] [--build-dir DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --with-codecs) codecs=1; shift ;;
    --build-dir) buildDir="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ "$rounds" =~ ^[0-9]+$ && "$rounds" -gt 0 ]] || usage
bin="${buildDir:-$repo/build/default}"
for f in App/Shell/veltrune bench/startup/startup_probe bench/startup/startup_bare_window; do
  [ -x "$bin/$f" ] || { echo "startup: $bin/$f is missing; build the targets veltrune startup_probe startup_bare_window" >&2; exit 1; }
done

work=$(mktemp -d -t veltrune-startup.XXXXXX)
chmod 700 "$work"
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
export XDG_CACHE_HOME="$work/cache"
export VELTRUNE_KEYCHAIN=file VELTRUNE_API_CONFIG="$work/api.json" VELTRUNE_CONTROL_SOCKET="$work/control.sock"
mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/veltrune/keychain" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
# A loopback port that nothing listens on.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat >"$VELTRUNE_API_CONFIG" <<JSON
{"apiURLs": ["https://127.0.0.1:$closed"], "websiteURL": "https://www.veltrune.test/",
 "consoleURL": "https://console.veltrune.test", "supportURL": "https://support.veltrune.test/chat"}
JSON

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb

# The codec libraries as the program linked them (awk reads all of ldconfig's list: stopping
# early would end ldconfig with SIGPIPE and this script with it).
preload=$(for l in avutil swscale avcodec; do
  ldconfig -p | awk -v l="lib$l.so." '$1 ~ "^"l && !found {print $NF; found = 1}'
done | paste -sd:)

# One warm-up each, so both read their files from the page cache.
"$bin/bench/startup/startup_probe" "$bin/bench/startup/startup_bare_window" >/dev/null
"$bin/bench/startup/startup_probe" "$bin/App/Shell/veltrune" >/dev/null 2>"$work/veltrune.err" ||
  { echo "startup: veltrune did not show a window:" >&2; tail -20 "$work/veltrune.err" >&2; exit 1; }
for _ in $(seq 1 "$rounds"); do
  echo "bare $("$bin/bench/startup/startup_probe" "$bin/bench/startup/startup_bare_window" 2>/dev/null)"
  echo "veltrune $("$bin/bench/startup/startup_probe" "$bin/App/Shell/veltrune" 2>/dev/null)"
  if [ "$codecs" = 1 ]; then
    echo "linked $(LD_PRELOAD="$preload" "$bin/bench/startup/startup_probe" "$bin/App/Shell/veltrune" 2>/dev/null)"
  fi
done >"$work/runs"

python3 - "$work/runs" "$rounds" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    if not fields:
        continue
    rows.setdefault(name, []).append({k: float(v) for k, v in (f.split("=") for f in fields)})
med = {n: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for n, rs in rows.items()}
print(f"start-up, medians of {sys.argv[2]} alternating rounds at load {sys.argv[3]}:")
for n in ("bare", "veltrune", "linked"):
    if n not in med:
        continue
    m = med[n]
    label = {"linked": "codecs in"}.get(n, n)
    print(f"  {label:9s} mapped {m['mapped_ms']:6.1f} ms, first paint {m['painted_ms']:6.1f} ms, "
          f"RSS {m['rss_mib']:5.1f} MiB, {m['libraries']:.0f} shared objects")
b, v = med["bare"], med["veltrune"]
print(f"  ratio     mapped {v['mapped_ms'] / b['mapped_ms']:.2f}x, first paint {v['painted_ms'] / b['painted_ms']:.2f}x, "
      f"RSS {v['rss_mib'] / b['rss_mib']:.2f}x")
if "linked" in med:
    l = med["linked"]
    print(f"  with the codec libraries loaded at start: first paint {l['painted_ms'] / b['painted_ms']:.2f}x, "
          f"RSS {l['rss_mib'] / b['rss_mib']:.2f}x")
PY
