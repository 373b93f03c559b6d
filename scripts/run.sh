#!/usr/bin/env bash
# Builds what running Veltrune needs (the program, the daemon, the test relay) and runs it on this
# machine; scripts/test.sh builds and runs the rest.
#
# With no management service configured (no VELTRUNE_API_URLS and no ~/.config/veltrune/api.json)
# it starts the local test peers on loopback first: the test relay and the HTTPS test management
# API with its own CA, seeded with a demo organisation (two members, whose sign-in it prints), and
# points the API configuration at them (in a private temporary folder).
# As root it then starts the daemon, packetmoor, on its own control socket, renewing its lease with
# that service. On a desktop (DISPLAY or WAYLAND_DISPLAY set) it then opens the program, veltrune,
# and stops everything when the program quits; with the local test peers the program's settings
# and login cache stay in the run folder, apart from the user's own (the rest of the user's
# configuration, the platform theme among it, is linked in). Without a display it waits
# for Ctrl-C (or, without a terminal, checks that everything came up and stops again). The logs
# stay in the run folder, which it names at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hashes paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD"

echo "run: checking the Debian packages the build needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh
echo "run: configuring the build in build/default (cmake --preset default)"
cmake --preset default >/dev/null
bin=build/default

# Only what running needs: the program, the daemon and the test relay (the test API is a Python
# script). The tests and benchmarks share this build folder: scripts/test.sh builds them later
# and reuses these objects.
targets=(veltrune packetmoor testrelay)
steps=$(ninja -C "$bin" -t commands "${targets[@]}" | wc -l)
all=$(ninja -C "$bin" -t commands all | wc -l)
echo "run: building ${targets[*]} with ninja on $(nproc) cores: $steps of the whole build's $all" \
     "steps, fewer where they are built already (tests and benchmarks: scripts/test.sh)"
cmake --build "$bin" --target "${targets[@]}" -j "$(nproc)"

work=$(mktemp -d -t veltrune-run.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Secrets go (the application key, the login cache, the daemon's state); the logs stay.
  rm -rf "$work/api.json" "$work/state" "$work/data" "$work/control.sock"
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

if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ]; then
  mkdir -p "$work/state"
  "$bin/TunnelExtension/Daemon/packetmoor" --socket "$work/control.sock" --state-dir "$work/state" \
    --tun vtrun0 --log-stderr >"$work/packetmoor.log" 2>&1 &
  pids+=($!)
  await_line "$work/packetmoor.log" 'packetmoor ready' >/dev/null
  echo "run: packetmoor is listening on $work/control.sock"
  export VELTRUNE_CONTROL_SOCKET="$work/control.sock"  # the program talks to this daemon
else
  echo "run: not root (or no /dev/net/tun): the daemon is not started"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: opening veltrune (its output: $work/veltrune.log)"
  status=0
  # In the background with `wait`, so that a signal to this script stops the program at once
  # (bash holds a trap back until a foreground child ends).
  "$bin/App/Shell/veltrune" >"$work/veltrune.log" 2>&1 &
  pids+=($!)
  wait "$!" || status=$?
  echo "run: veltrune exited with status $status"
elif [ -t 0 ]; then
  echo "run: no display: the program is not opened; press Ctrl-C to stop"
  wait
else
  echo "run: everything is up; stopping (no terminal)"
fi
