#!/usr/bin/env bash
# The layer check on small trees made here: each case is one include or link and whether the
# check must refuse it.
set -euo pipefail
check=$1
tmp=$(mktemp -d -t veltrune-layers.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
# name | file | its text | refused (1) or allowed (0)
while IFS='|' read -r name file text refused; do
  [ -n "$name" ] || continue
  tree="$tmp/$name"
  mkdir -p "$tree/App/Shell" "$(dirname "$tree/$file")"
  echo 'veltrune_library(NAME AppShell SOURCES Program.cpp)' > "$tree/App/Shell/CMakeLists.txt"
  printf '%b\n' "$text" > "$tree/$file"
  set +e
  out=$(bash "$check" "$tree")
  rc=$?
  set -e
  if [ "$rc" != "$refused" ]; then
    echo "FAIL $name: exit $rc, expected $refused; said: $out"
    failures=$((failures + 1))
  elif [ "$refused" = 1 ] && [[ "$out" != *"$file"* ]]; then
    echo "FAIL $name: did not name $file; said: $out"
    failures=$((failures + 1))
  fi
done <<'CASES'
coreIncludesScreens|App/Core/Program.cpp|#include "App/Screens/Pages/LogsView.h"|1
coreIncludesShell|App/Core/AppModel.h|  #  include "App/Shell/VeltruneApp.h"|1
areaIncludesSibling|App/RemoteDesktop/Wiring.cpp|#include "App/Network/NetworkModel.h"|1
screensIncludeRemoteDesktop|App/Screens/Views.cpp|#include "App/RemoteDesktop/RemoteDesktopService.h"|1
platformIncludesApp|Platform/Tunnel/Tun.cpp|#include "App/Core/AppLog.h"|1
libraryIncludesTests|TunnelCore/Uplink.cpp|#include "tests/Support/QtChild.h"|1
areaLinksTheShell|App/Network/CMakeLists.txt|target_link_libraries(AppShell PUBLIC NetworkWiring)|1
screensIncludeCore|App/Screens/Views.cpp|#include "App/Core/AppSettings.h"\n#include "App/Network/Subnet.h"\n#include <QWidget>|0
shellIncludesEverything|App/Shell/Program.cpp|#include "App/Screens/Window/MainView.h"\n#include "App/RemoteDesktop/RemoteDesktopService.h"|0
relativeInclude|App/Core/AppModel.cpp|#include "AppModel.h"\n#include "moc_AppModel.cpp"|0
CASES

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "layer check: every case as expected"
