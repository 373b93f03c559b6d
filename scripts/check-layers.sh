#!/usr/bin/env bash
# Keeps the arrows between the source folders pointing down. Each folder may include itself and
# the folders listed after it in the table below, nothing else; the program's shell (App/Shell)
# is the only folder that may include every area, and no area names a target of the shell in its
# CMakeLists.txt (the shell links the areas, not the other way round).
#
# Prints every include and every link that breaks the table and exits 1 when there is one.
# Usage: check-layers.sh [source root]    (default: the repository this script lives in)
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

# folder | what it may include besides itself, lowest layers last
table='
Shared            |
Records           | Shared
Platform          | Shared Records
TunnelCore        | Platform Records Shared
TunnelExtension   | TunnelCore Platform Records Shared
App/Core          | Platform Records Shared
App/Network       | App/Core Platform Records Shared
App/FileShare     | App/Core Platform Records Shared
App/RemoteDesktop | App/Core Platform Records Shared
App/Screens       | App/Core App/Network App/FileShare Platform Records Shared
App/Shell         | App/Screens App/Core App/Network App/FileShare App/RemoteDesktop Platform Records Shared
'
# Folders an include can name; anything else is a path relative to the including file.
known='Shared Records Platform TunnelCore TunnelExtension App tests tools bench fuzz'

includePattern='^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
status=0
while IFS='|' read -r folder allowed; do
  folder=$(echo "$folder" | xargs)
  [ -n "$folder" ] || continue
  [ -d "$root/$folder" ] || continue
  allowed=" $folder $(echo "$allowed" | xargs) "
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    # Matched in the shell itself: a process per include line took a minute on a loaded machine.
    [[ $rest =~ $includePattern ]] || continue
    path=${BASH_REMATCH[1]}
    first=${path%%/*}
    [[ " $known " == *" $first "* ]] || continue
    if [ "$first" = App ]; then
      second=${path#App/}
      target="App/${second%%/*}"
    else
      target=$first
    fi
    if [[ "$allowed" != *" $target "* ]]; then
      echo "${file#"$root"/}:$line: $folder includes $path"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$folder" || true)
done <<< "$table"

# The shell's targets, named in an area's CMakeLists.txt, would be an arrow up.
if [ -f "$root/App/Shell/CMakeLists.txt" ]; then
  targets=$(sed -nE 's/.*veltrune_library\(NAME[[:space:]]+([A-Za-z0-9_-]+).*/\1/p' "$root/App/Shell/CMakeLists.txt")
  for area in "$root"/App/*/; do
    area=${area%/}
    [ "$(basename "$area")" = Shell ] && continue
    for target in $targets; do
      while IFS= read -r hit; do
        echo "${area#"$root"/}/CMakeLists.txt:${hit%%:*}: $(basename "$area") names the shell's target $target"
        status=1
      done < <(find "$area" -name CMakeLists.txt -exec grep -nwE "$target" {} + 2>/dev/null | sed -E 's/^[^:]*:([0-9]+):.*/\1/' || true)
    done
  done
fi
exit $status
