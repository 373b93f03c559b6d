#!/usr/bin/env bash
# The program's window repaints through the X socket: at its first paint on an X server that
# offers shared memory (a bare Qt window maps a segment there), the program has mapped none.
# The user's own QT_XCB_NO_MITSHM is left alone (VeltruneAppRepaints); here it is unset.
# Run through with-xvfb.sh. Usage: x-socket-repaints.sh VELTRUNE STARTUP_PROBE BARE_WINDOW
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 VELTRUNE STARTUP_PROBE BARE_WINDOW" >&2; exit 2; }
veltrune=$1
probe=$2
bareWindow=$3
unset QT_XCB_NO_MITSHM

# Signed out, its API on a loopback port that refuses connections. A port taken and closed again
# is anyone's (another test's outgoing connection or listener may take it meanwhile): this one is
# held bound, never listening, for the script's life (as tests/Support/HeldPort.h holds ports).
# Without SO_REUSEADDR nobody else can bind it, and the kernel gives it to no outgoing connection.
coproc HOLDER { exec python3 -c '
import socket, sys
held = socket.socket()
held.bind(("127.0.0.1", 0))
print(held.getsockname()[1], flush=True)
sys.stdin.read()  # until the script ends (or stops the holder)
'; }
holder=$HOLDER_PID
work=$(mktemp -d -t veltrune-xsocket.XXXXXX)
trap 'kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
chmod 700 "$work"
read -r refused <&"${HOLDER[0]}" || { echo "x-socket-repaints: cannot hold a loopback port" >&2; exit 1; }
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
export XDG_CACHE_HOME="$work/cache"
export VELTRUNE_KEYCHAIN=file VELTRUNE_API_CONFIG="$work/api.json" VELTRUNE_CONTROL_SOCKET="$work/control.sock"
mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/veltrune/keychain" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
cat >"$VELTRUNE_API_CONFIG" <<JSON
{"apiURLs": ["https://127.0.0.1:$refused"], "websiteURL": "https://www.veltrune.test/",
 "consoleURL": "https://console.veltrune.test", "supportURL": "https://support.veltrune.test/chat"}
JSON

segments() { sed -nE 's/.*xshm=([0-9]+).*/\1/p' <<<"$1"; }
# The probe's bound for a first paint, far beyond what a loaded machine takes (the bench's 20 s is not).
export STARTUP_PROBE_WAIT_S=120
bare=$("$probe" "$bareWindow")
if [ "$(segments "$bare")" = 0 ]; then
  echo "x-socket-repaints: this X server gives a bare Qt window no shared memory; nothing to compare"
  exit 0
fi
program=$("$probe" "$veltrune")
echo "bare Qt window: $bare"
echo "veltrune:       $program"
[ "$(segments "$program")" = 0 ] || { echo "x-socket-repaints: veltrune put its window through X shared memory" >&2; exit 1; }
