#!/usr/bin/env bash
# Runs a command under the platform theme qt6ct set up as the README's dark recipe says
# (~/.config/qt6ct/qt6ct.conf: Fusion with the colour scheme "darker"), in a home of its own,
# with the configuration folder laid out as scripts/run.sh lays out its own for the local run.
# Skips (exit 0 with a note) where qt6ct is not installed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
if [ ! -e "$plugins/platformthemes/libqt6ct.so" ] || [ ! -e /usr/share/qt6ct/colors/darker.conf ]; then
  echo "with-qt6ct: qt6ct missing; skipped"
  exit 0
fi
dir=$(mktemp -d -t veltrune-qt6ct.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home/.config/qt6ct"
cat >"$dir/home/.config/qt6ct/qt6ct.conf" <<'CONF'
[Appearance]
style=Fusion
custom_palette=true
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
CONF
# link_user_folder, as scripts/run.sh uses it.
source "$root/scripts/user-folders.sh"
mkdir -p -m 700 "$dir/run/config"
link_user_folder "$dir/home/.config" "$dir/run/config" veltrune autostart
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/run/config" QT_QPA_PLATFORMTHEME=qt6ct
"$@"
