# Sourced by scripts/run.sh and the benchmarks that run the program against the local test peers.

# Waits (bounded) until FILE has a line matching PATTERN; prints that line.
await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 1 200); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): timed out waiting for '$pattern' in $file" >&2
  cat "$file" >&2 || true
  return 1
}

# start_test_peers BUILD_DIR WORK: starts the test relay and the HTTPS test API on loopback, their
# logs and the API's CA (ca.pem) in WORK; adds their process ids to the array `pids` and sets
# `relay` (address:port), `primary`, `fallback` and `admin` (the API's ports). The relay key
# reaches both through the environment only (VELTRUNE_RELAY_KEY, made here); the API takes
# whatever else it reads from the environment as the caller left it (VELTRUNE_TESTAPI_APP_KEY).
start_test_peers() {
  local bin=$1 work=$2 ready
  VELTRUNE_RELAY_KEY=$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=' | head -c 32)
  while [ ${#VELTRUNE_RELAY_KEY} -lt 32 ]; do VELTRUNE_RELAY_KEY="${VELTRUNE_RELAY_KEY}0"; done
  export VELTRUNE_RELAY_KEY
  "$bin/tools/testrelay/testrelay" --listen 127.0.0.1 --port 0 >"$work/relay.log" 2>&1 &
  pids+=($!)
  relay=$(await_line "$work/relay.log" 'listening on' | sed -E 's/.*listening on ([0-9.]+:[0-9]+).*/\1/')
  python3 "$(dirname "${BASH_SOURCE[0]}")/../tools/testapi/testapi.py" --ca-out "$work/ca.pem" --relay "$relay" \
    >"$work/api.log" 2>"$work/api.err" &
  pids+=($!)
  ready=$(await_line "$work/api.log" '^READY ')
  primary=$(sed -E 's/.*"primary": ([0-9]+).*/\1/' <<<"$ready")
  fallback=$(sed -E 's/.*"fallback": ([0-9]+).*/\1/' <<<"$ready")
  admin=$(sed -E 's/.*"admin": ([0-9]+).*/\1/' <<<"$ready")
}
