# Runs inside `cmake --install`: writes the unit and the desktop entry with the paths of the
# prefix given now (CMAKE_INSTALL_PREFIX here is --prefix when one is given), then installs them.
# The source files name the /usr paths; those are replaced.

# A directory as GNUInstallDirs makes it absolute: relative to the prefix, except that under /usr
# the configuration lives in /etc.
function(veltrune_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(${out} "/etc" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

veltrune_full_dir(bindir "${VELTRUNE_BINDIR}")
veltrune_full_dir(sbindir "${VELTRUNE_SBINDIR}")
veltrune_full_dir(sysconfdir "${VELTRUNE_SYSCONFDIR}")
veltrune_full_dir(docdir "${VELTRUNE_DOCDIR}")

# One staging folder per prefix, so that installs to two prefixes never share a file.
string(MD5 stage_key "${CMAKE_INSTALL_PREFIX}")
set(stage "${VELTRUNE_PACKAGING_STAGE}/${stage_key}")
file(MAKE_DIRECTORY "${stage}")

foreach(entry IN LISTS VELTRUNE_CONFIGURED_FILES)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 destination)
  file(READ "${VELTRUNE_PACKAGING_SOURCE}/${name}" text)
  string(REPLACE "/usr/sbin/packetmoor" "${sbindir}/packetmoor" text "${text}")
  string(REPLACE "/etc/veltrune/" "${sysconfdir}/veltrune/" text "${text}")
  string(REPLACE "/usr/share/doc/veltrune/" "${docdir}/" text "${text}")
  string(REGEX REPLACE "\nExec=veltrune " "\nExec=${bindir}/veltrune " text "${text}")
  file(WRITE "${stage}/${name}" "${text}")
  veltrune_full_dir(target "${destination}")
  file(INSTALL DESTINATION "${target}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${stage}/${name}")
endforeach()
