#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the default build (program,
# daemon, tools, tests), then the ASan + UBSan build of the libraries without Qt with a short,
# bounded run of each fuzz target, then the suites whose code runs threads of its own (label
# tsan) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hashes paths relative to the checkout (and debug information names them so), so clones
# in other folders share the cache.
export CCACHE_BASEDIR="$PWD"

bash scripts/install-deps.sh

jobs=$(nproc)
# A full disk fails tests far from its cause (a copy, Xvfb's keymap, a downloaded file cut short):
# say up front how much room the builds and the temporary folder have.
echo "test: free space: $(df -h --output=avail . | tail -n 1 | tr -d ' ') here, $(df -h --output=avail "${TMPDIR:-/tmp}" | tail -n 1 | tr -d ' ') in ${TMPDIR:-/tmp}"
echo "test: configuring and building everything in build/default (program, daemon, tools, tests, benchmarks)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
echo "test: running the default build's tests"
ctest --preset default -j "$jobs"

echo "test: configuring and building the ASan + UBSan build in build/sanitize"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
echo "test: running the sanitizer build's tests"
ctest --preset sanitize -j "$jobs"

# Each fuzz target runs for a few seconds over its seed corpus; a crash fails the run.
for fuzzer in build/sanitize/fuzz/*/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  echo "fuzzing $name for 10 s"
  "$fuzzer" -max_total_time=10 -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "${dict[@]}" "$work" 2>"$work.log" \
    || { tail -n 60 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done

# ThreadSanitizer over the suites whose code runs threads (the control server, the file-share
# server, the segment joiner and the TUN packet flow, the file watch, the remote-desktop host
# rules): only their test programs are built. The desktop opener's suite needs Qt, which this
# preset leaves out. Every target labelled tsan belongs in this list (a label alone builds nothing).
tsanTargets=(DaemonTests FileShareCoreTests FileWatchTests RemoteDesktopHostRulesTests TunnelHostTests X11ConnectionTests)
echo "test: configuring and building the ThreadSanitizer build of ${tsanTargets[*]} in build/tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsanTargets[@]}"
echo "test: running the tests labelled tsan under ThreadSanitizer"
ctest --preset tsan -L tsan -j "$jobs"

echo "all tests passed"
