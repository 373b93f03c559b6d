#!/usr/bin/env bash
# Runs a command on a private session bus of its own (dbus-run-session with private-bus.conf,
# which lists no service folder), with VELTRUNE_TEST_DBUS=1. That it starts nothing on demand is
# checked on every machine, whatever it has installed: an activation file for a notification
# server is put where a bus reading the usual folders would find it (first in XDG_DATA_DIRS), and
# before the command runs the bus is asked what it could start; anything but the bus itself fails
# the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if ! command -v dbus-run-session >/dev/null || ! command -v dbus-send >/dev/null; then
  # In CI a skip would hide that the bus cases never ran.
  if [ "${CI:-}" = "true" ]; then
    echo "with-private-bus: dbus-run-session or dbus-send missing (scripts/install-deps.sh installs them)" >&2
    exit 1
  fi
  echo "with-private-bus: dbus-run-session or dbus-send missing; skipped"
  exit 0
fi
dir=$(mktemp -d -t veltrune-bus.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/share/dbus-1/services"
cat >"$dir/share/dbus-1/services/org.freedesktop.Notifications.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.Notifications
Exec=/bin/false
SERVICE
export XDG_DATA_DIRS="$dir/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
status=0
dbus-run-session --config-file="$here/private-bus.conf" -- bash -c '
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.ListActivatableNames | grep -o "string \"[^\"]*\"" | sed "s/^string //; s/\"//g")
  if [ "$names" != "org.freedesktop.DBus" ]; then
    echo "with-private-bus: the private bus could start services it must not know of:" $names >&2
    exit 1
  fi
  VELTRUNE_TEST_DBUS=1 exec "$@"
' bash "$@" || status=$?
exit "$status"
