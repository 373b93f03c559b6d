#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a temporary DESTDIR, once with --prefix /usr and once with
# --prefix /usr/local, and checks what lands where. PNGS is ON when the build made bitmap icons.
# Usage: install-tree.sh BUILD_DIR PNGS
set -euo pipefail
build=$1
pngs=${2:-OFF}
work=$(mktemp -d -t veltrune-install.XXXXXX)
# cmake --install rewrites the build's install_manifest.txt; a real install's list is kept.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
restore() {
  if [ -f "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# has FILE MODE: the file exists with these permission bits.
has() {
  local file=$1 mode=$2
  if [ ! -f "$file" ]; then fail "missing $file"; return; fi
  local actual
  actual=$(stat -c %a "$file")
  [ "$actual" = "$mode" ] || fail "$file has mode $actual, expected $mode"
}
# line FILE LINE: the file has exactly this line.
line() {
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line '$2'; it has: $(grep -E "^${2%%=*}=" "$1" || echo nothing)"
}

for prefix in /usr /usr/local; do
  dest="$work/dest${prefix//\//-}"
  echo "== cmake --install --prefix $prefix (DESTDIR=$dest)"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix"; continue; }
  root="$dest$prefix"
  etc=$([ "$prefix" = /usr ] && echo /etc || echo "$prefix/etc")

  has "$root/bin/veltrune" 755
  has "$root/sbin/packetmoor" 755
  has "$root/lib/systemd/system/packetmoor.service" 644
  has "$root/lib/sysusers.d/veltrune.conf" 644
  has "$root/share/applications/veltrune.desktop" 644
  has "$root/share/icons/hicolor/scalable/apps/veltrune.svg" 644
  has "$root/share/doc/veltrune/README.md" 644
  # The documents the README links to lie beside it as in the source tree, so that every relative
  # link between the installed pages, and every heading it names, is found.
  for doc in DECISIONS BENCHMARKS TESTS; do has "$root/share/doc/veltrune/docs/$doc.md" 644; done
  while IFS= read -r page; do
    while IFS= read -r link; do
      target="$(dirname "$page")/${link%%#*}"
      if [ ! -f "$target" ]; then fail "${page#"$root"/} links to ${link%%#*}, which is not installed"; continue; fi
      [ "$link" = "${link%%#*}" ] && continue
      # The heading's anchor as the README's readers make it: lower case, spaces to hyphens, other
      # punctuation dropped.
      sed -nE 's/^#+ +//p' "$target" | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g' \
        | grep -qxF -- "${link#*#}" || fail "${page#"$root"/} links to $link, a heading it lacks"
    done < <(grep -oE '\]\([^)#:]+\.md(#[^)]*)?\)' "$page" | sed -E 's/^\]\(//; s/\)$//')
  done < <(find "$root/share/doc/veltrune" -name '*.md')
  if [ "$pngs" = ON ]; then
    for size in 16 22 24 32 48 64 128 256 512; do
      png="$root/share/icons/hicolor/${size}x${size}/apps/veltrune.png"
      has "$png" 644
      if [ -f "$png" ]; then
        # Width and height from the IHDR chunk.
        dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
        [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
      fi
    done
  fi
  # Nothing outside the prefix but the staging root itself, and nothing the rules do not name.
  extra=$(cd "$dest" && find . -type f | sed 's|^\.||' | grep -v "^$prefix/" || true)
  [ -z "$extra" ] || fail "files outside $prefix: $extra"

  unit="$root/lib/systemd/system/packetmoor.service"
  line "$unit" "ExecStart=$prefix/sbin/packetmoor --socket /run/packetmoor/control.sock --state-dir /var/lib/packetmoor --group veltrune"
  line "$unit" "EnvironmentFile=-$etc/veltrune/packetmoor.env"
  line "$unit" "Documentation=file://$prefix/share/doc/veltrune/README.md"
  line "$root/lib/sysusers.d/veltrune.conf" "g veltrune -"

  desktop="$root/share/applications/veltrune.desktop"
  line "$desktop" "Exec=$prefix/bin/veltrune %u"
  line "$desktop" "Icon=veltrune"
  line "$desktop" "MimeType=x-scheme-handler/veltrune;"
  # The staged copies never name the build tree.
  if grep -l -F "$build" "$unit" "$desktop" >/dev/null 2>&1; then fail "a build path in $unit or $desktop"; fi

  if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || echo "desktop-file-validate: $out"
  else
    echo "desktop-file-validate missing; the desktop entry is not validated"
  fi

  # systemd-analyze checks a copy whose ExecStart names the staged daemon (the real path was
  # checked above); it exits 0 on lines it ignores, so any remark on the unit's own lines fails.
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/verify"
    sed "s|^ExecStart=$prefix/sbin/packetmoor |ExecStart=$root/sbin/packetmoor |" "$unit" \
      >"$work/verify/packetmoor.service"
    if out=$(systemd-analyze verify "$work/verify/packetmoor.service" 2>&1); then
      if grep -q "packetmoor.service" <<<"$out"; then fail "systemd-analyze verify: $out"; fi
      [ -z "$out" ] || echo "systemd-analyze: $out"
    elif grep -qiE "bus|Failed to (connect|initialize)|not been booted|Operation not permitted" <<<"$out"; then
      echo "systemd-analyze cannot run here; the unit is not verified: $out"
    else
      fail "systemd-analyze verify: $out"
    fi
  else
    echo "systemd-analyze missing; the unit is not verified"
  fi

  # The installed programs run and know their options.
  out=$("$root/sbin/packetmoor" --help 2>&1) || fail "packetmoor --help exited with $?"
  grep -q -- "--state-dir" <<<"$out" || fail "packetmoor --help: $out"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
        "$root/bin/veltrune" --help 2>&1) || fail "veltrune --help exited with $?: $out"
  grep -q -- "--autostart" <<<"$out" || fail "veltrune --help: $out"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install tree checks passed"
