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

includePattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
status=0
# Each folder's allowed list, padded with spaces so a whole name can be matched. The trimming is
# done in the shell: a process per row or per file costs a minute on a loaded machine.
declare -A allowedBy=()
folders=()
while IFS='|' read -r folder allowed; do
  read -ra words <<< "$folder"
  [ "${#words[@]}" -gt 0 ] || continue
  folder=${words[0]}
  [ -d "$root/$folder" ] || continue
  read -ra words <<< "$allowed"
  allowedBy[$folder]=" $folder ${words[*]} "
  folders+=("$root/$folder")
done <<< "$table"

# One grep over every folder of the table; no folder of the table lies inside another, so a file
# belongs to the one whose path starts its own.
if [ "${#folders[@]}" -gt 0 ]; then
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ $includePattern ]] || continue
    path=${BASH_REMATCH[1]}
    first=${path%%/*}
    [[ " $known " == *" $first "* ]] || continue
    if [ "$first" = App ]; then
      second=${path#App/}
      target="App/${second%%/*}"
    else
      target=$first
    fi
    relative=${file#"$root"/}
    folder=
    for candidate in "${!allowedBy[@]}"; do
      if [[ $relative == "$candidate"/* ]]; then folder=$candidate; break; fi
    done
    [ -n "$folder" ] || continue
    if [[ "${allowedBy[$folder]}" != *" $target "* ]]; then
      echo "$relative:$line: $folder includes $path"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${folders[@]}" || true)
fi

# The shell's targets, named in an area's CMakeLists.txt, would be an arrow up.
if [ -f "$root/App/Shell/CMakeLists.txt" ]; then
  targetPattern='veltrune_library\(NAME[[:space:]]+([A-Za-z0-9_-]+)'
  targets=()
  while IFS= read -r text; do
    [[ $text =~ $targetPattern ]] && targets+=("${BASH_REMATCH[1]}")
  done < "$root/App/Shell/CMakeLists.txt"
  areas=()
  for area in "$root"/App/*/; do
    area=${area%/}
    [ "${area##*/}" = Shell ] || areas+=("$area")
  done
  if [ "${#targets[@]}" -gt 0 ] && [ "${#areas[@]}" -gt 0 ]; then
    alternatives=${targets[0]}
    for target in "${targets[@]:1}"; do alternatives+="|$target"; done
    while IFS= read -r hit; do
      file=${hit%%:*}
      rest=${hit#*:}
      line=${rest%%:*}
      target=${rest#*:}
      relative=${file#"$root"/}
      area=${relative#App/}
      echo "$relative:$line: ${area%%/*} names the shell's target $target"
      status=1
    done < <(grep -rnowE --include=CMakeLists.txt "($alternatives)" "${areas[@]}" || true)
  fi
fi
exit $status
