#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private session bus (dbus-run-session) with
# gnome-keyring's secrets component, unlocked, and HOME and XDG_RUNTIME_DIR in a fresh folder so
# that nothing of the user's own keyring is touched.
set -euo pipefail
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  # In CI a skip would hide that the keychain's Secret Service cases never ran.
  if [ "${CI:-}" = "true" ]; then
    echo "with-secret-service: gnome-keyring-daemon or dbus-run-session missing (scripts/install-deps.sh installs them)"
    exit 1
  fi
  echo "with-secret-service: gnome-keyring-daemon or dbus-run-session missing; skipped"
  exit 0
fi
home=$(mktemp -d -t veltrune-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data"
unset GNOME_KEYRING_CONTROL
# The bus lists no service folder (private-bus.conf): gnome-keyring is the one started here. Not
# exec'd: the trap above removes the folder when the command ends.
dbus-run-session --config-file="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../Support/private-bus.conf" -- bash -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon may take its name on the bus after the command returns, and this bus starts nothing
  # on demand: wait for the name (up to a minute on a loaded machine).
  for _ in $(seq 1 1200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
  VELTRUNE_TEST_SECRET_SERVICE=1 "$@"
' bash "$@"
