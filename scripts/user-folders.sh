# Sourced by scripts/run.sh (and by the tests that run the program under the same layout).
#
# link_user_folder <user's folder> <run's folder> <name>...
# The local run keeps the program's own files (settings, login cache, autostart entry, the
# share's default folder) in its run folder, apart from the user's, by pointing XDG_CONFIG_HOME and
# XDG_DATA_HOME there. Every other entry of the user's folder is linked in, under the names
# given excepted, so that what the program and what it starts read there stays the user's own:
# the platform theme (qt6ct and its colour scheme), fonts, the default browser and file manager
# (mimeapps.list and the desktop entries), the browser's profile.
link_user_folder() {
  local from=$1 to=$2 entry name own
  shift 2
  [ -d "$from" ] || return 0
  for entry in "$from"/* "$from"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    for own in "$@"; do
      [ "$name" = "$own" ] && continue 2
    done
    [ -e "$to/$name" ] || [ -L "$to/$name" ] || ln -s "$entry" "$to/$name"
  done
}

# The user's folder named by an XDG variable's value, or its default under HOME when the value is
# unset or not absolute (as the XDG base directory rules say).
user_xdg_folder() {
  case ${1:-} in
    /*) echo "$1" ;;
    *) echo "$HOME/$2" ;;
  esac
}
