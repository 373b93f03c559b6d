#!/usr/bin/env bash
# Builds what running Veltrune needs (the program, the daemon, the test relay) and runs it on this
# machine; scripts/test.sh builds and runs the rest.
#
# With no management service configured (no VELTRUNE_API_URLS and no ~/.config/veltrune/api.json)
# it starts the local test peers on loopback first: the test relay and the HTTPS test management
# API with its own CA, seeded with a demo organisation (two members, whose sign-in it prints), and
# points the API configuration at them (in a private temporary folder).
# It then starts the daemon, packetmoor, as root (through sudo when a desktop user runs it, asking
# for the password on the terminal where sudo wants one) on a control socket of its own that only
# root and this user may use, renewing its lease with that service; it stops the daemon again on
# the way out, whatever ends the script (scripts/run-daemon.sh). Where sudo is missing or refuses,
# it says what to do and goes on without the daemon. On a desktop (DISPLAY or WAYLAND_DISPLAY set) it then opens the program, veltrune,
# and stops everything when the program quits; with the local test peers the program's settings
# and login cache stay in the run folder, apart from the user's own (the rest of the user's
# configuration, the platform theme among it, is linked in). Without a display it waits
# for Ctrl-C (or, without a terminal, checks that everything came up and stops again). The logs
# stay in the run folder, which it names at the end.
#
# --no-build runs what build/default holds without checking the packages or building (for a user
# who may not write the build folder, like the test of this script as another user).
set -euo pipefail
build=1
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    *) echo "usage: bash scripts/run.sh [--no-build]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
# ccache hashes paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD"

bin=build/default
if [ "$build" = 1 ]; then
  echo "run: checking the Debian packages the build needs (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
  echo "run: configuring the build in build/default (cmake --preset default)"
  cmake --preset default >/dev/null

  # Only what running needs: the program, the daemon and the test relay (the test API is a Python
  # script). The tests and benchmarks share this build folder: scripts/test.sh builds them later
  # and reuses these objects.
  targets=(veltrune packetmoor testrelay)
  steps=$(ninja -C "$bin" -t commands "${targets[@]}" | wc -l)
  all=$(ninja -C "$bin" -t commands all | wc -l)
  echo "run: building ${targets[*]} with ninja on $(nproc) cores: $steps of the whole build's $all" \
       "steps, fewer where they are built already (tests and benchmarks: scripts/test.sh)"
  cmake --build "$bin" --target "${targets[@]}" -j "$(nproc)"
fi

work=$(mktemp -d -t veltrune-run.XXXXXX)
chmod 700 "$work"
pids=()
daemon=""  # the daemon's keeper: sudo, or run-daemon.sh itself as root
cleanup() {
  # Descriptor 9 is the daemon keeper's standard input: closing it stops the daemon, as root.
  exec 9>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$daemon" ]; then
    wait "$daemon" 2>/dev/null || true
    echo "run: packetmoor has stopped"
  fi
  wait 2>/dev/null || true
  # Secrets go (the application key, the login cache); the daemon's state went with its folder.
  # The logs stay.
  rm -rf "$work/api.json" "$work/data"
  echo "run: logs are in $work"
}
# Cleanup runs once, on the way out; a signal only ends the script (and so runs it).
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# await_line and start_test_peers; link_user_folder and user_xdg_folder.
source scripts/test-peers.sh
source scripts/user-folders.sh

config_file=${VELTRUNE_API_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/veltrune/api.json}
if [ -z "${VELTRUNE_API_URLS:-}" ] && [ ! -f "$config_file" ]; then
  echo "run: no management service configured; starting the local test peers"
  # An application key that the test API also knows, so that registration works; it reaches the
  # test API through the environment and the program through a 0600 file.
  VELTRUNE_TESTAPI_APP_KEY=$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=')
  export VELTRUNE_TESTAPI_APP_KEY
  start_test_peers "$bin" "$work"

  export VELTRUNE_API_CONFIG="$work/api.json"
  # The demo deployment's web pages (about block, team links, password reset) are under the
  # reserved .test domain, so they reach nothing real; the network diagnosis probes the test API's
  # listeners and asks it for the public address, so it reaches nothing outside this machine.
  (umask 077
   cat >"$VELTRUNE_API_CONFIG" <<EOF
{"apiURLs": ["https://127.0.0.1:$primary", "https://127.0.0.1:$fallback"],
 "caFile": "$work/ca.pem", "appKey": "$VELTRUNE_TESTAPI_APP_KEY",
 "websiteURL": "https://www.veltrune.test/", "consoleURL": "https://console.veltrune.test",
 "supportURL": "https://support.veltrune.test/chat",
 "diagnosis": {"baiduHost": "127.0.0.1:$primary", "tencentHost": "127.0.0.1:$fallback",
               "operatorHost": "127.0.0.1:$primary", "publicAddressHost": "127.0.0.1:$primary"}}
EOF
  )
  unset VELTRUNE_TESTAPI_APP_KEY
  # The program's settings, login cache and share folder for this service stay in the run folder;
  # the rest of the user's configuration and data (the platform theme among it) is linked in.
  user_config=$(user_xdg_folder "${XDG_CONFIG_HOME:-}" .config)
  user_data=$(user_xdg_folder "${XDG_DATA_HOME:-}" .local/share)
  export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" VELTRUNE_KEYCHAIN=file
  mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
  link_user_folder "$user_config" "$XDG_CONFIG_HOME" veltrune autostart
  link_user_folder "$user_data" "$XDG_DATA_HOME" veltrune Veltrune
  export VELTRUNE_RENEW_URL="https://127.0.0.1:$fallback" VELTRUNE_API_CA_FILE="$work/ca.pem"
  echo "run: test relay on $relay; test API on 127.0.0.1:$primary and :$fallback"
  echo "run: sign in as demo@veltrune.test with password veltrune-demo;"
  echo "run: a colleague in the same organisation: colleague@veltrune.test, password veltrune-colleague"
fi

# The daemon runs as root: as root this script starts it itself, as a desktop user through sudo
# (as install-deps.sh runs apt-get). Either way run-daemon.sh keeps it, in a folder of root's own,
# with its socket given to this user alone, until descriptor 9 closes (when this script ends).
keeper=()
if [ ! -c /dev/net/tun ]; then
  echo "run: no /dev/net/tun: the daemon is not started; the program opens but cannot connect"
elif [ "$(id -u)" -eq 0 ]; then
  keeper=(env)
elif ! command -v sudo >/dev/null; then
  echo "run: packetmoor must run as root, and sudo is not installed: the daemon is not started;" \
       "the program opens but cannot connect. As root: apt-get install sudo && adduser $(id -un) sudo," \
       "then log in again and run this script again (or run it as root)"
elif sudo -n true 2>/dev/null || { [ -t 0 ] && echo "run: packetmoor runs as root; asking sudo" && sudo -v; }; then
  keeper=(sudo -n -- env)
else
  echo "run: sudo did not let $(id -un) start packetmoor as root$([ -t 0 ] || echo " (it asks for a" \
       "password, and there is no terminal to type it on)"): the daemon is not started; the program" \
       "opens but cannot connect. Run this script in a terminal as a user sudo lets run commands as" \
       "root (as root: adduser $(id -un) sudo, then log in again), or as root"
fi
if [ ${#keeper[@]} -gt 0 ]; then
  # sudo starts from a clean environment: what the daemon takes from this one goes as options.
  settings=()
  [ -n "${TUNNEL_LOG_LEVEL:-}" ] && keeper+=("TUNNEL_LOG_LEVEL=$TUNNEL_LOG_LEVEL")
  [ -n "${VELTRUNE_RENEW_URL:-}" ] && settings+=(--renew-url "$VELTRUNE_RENEW_URL")
  [ -n "${VELTRUNE_API_CA_FILE:-}" ] && settings+=(--ca-file "$VELTRUNE_API_CA_FILE")
  mkfifo -m 600 "$work/daemon.stop"
  # The log is opened here, so it is this user's, whoever writes it.
  "${keeper[@]}" bash "$PWD/scripts/run-daemon.sh" "$PWD/$bin/TunnelExtension/Daemon/packetmoor" "$(id -u)" \
    --tun vtrun0 --log-stderr ${settings[@]+"${settings[@]}"} <"$work/daemon.stop" >"$work/packetmoor.log" 2>&1 &
  daemon=$!
  exec 9>"$work/daemon.stop"
  rm -f "$work/daemon.stop"
  socket=""
  # Up to a minute on a loaded machine; no longer than the keeper runs.
  for _ in $(seq 1 1200); do
    if grep -q 'packetmoor ready on' "$work/packetmoor.log" 2>/dev/null; then
      socket=$(sed -n 's/^run-daemon: socket //p' "$work/packetmoor.log")
      break
    fi
    # sudo cannot be signalled by this user for a moment while it starts (its real user id is
    # root then), so a refused kill -0 is not an ended keeper: only a process that is gone is.
    kill -0 "$daemon" 2>/dev/null || [ -d "/proc/$daemon" ] || break
    sleep 0.05
  done
  if [ -n "$socket" ]; then
    echo "run: packetmoor is listening on $socket (its log: $work/packetmoor.log)"
    export VELTRUNE_CONTROL_SOCKET="$socket"  # the program talks to this daemon
  else
    echo "run: packetmoor did not come up; the program opens but cannot connect. Its log:" >&2
    cat "$work/packetmoor.log" >&2 || true
  fi
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: opening veltrune (its output: $work/veltrune.log)"
  status=0
  # In the background with `wait`, so that a signal to this script stops the program at once
  # (bash holds a trap back until a foreground child ends).
  "$bin/App/Shell/veltrune" >"$work/veltrune.log" 2>&1 9>&- &
  pids+=($!)
  wait "$!" || status=$?
  echo "run: veltrune exited with status $status"
elif [ -t 0 ]; then
  echo "run: no display: the program is not opened; press Ctrl-C to stop"
  wait
else
  echo "run: everything is up; stopping (no terminal)"
fi
