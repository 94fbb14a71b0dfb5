# What `cmake --install` (and CPack's install) does beyond copying files,
# included by the install rules in dist/CMakeLists.txt. Paths are below
# CMAKE_INSTALL_PREFIX as the install is given it, or absolute; like the
# install manifest's, they leave out DESTDIR.
# The install scripts CMake writes set no policies of their own.
cmake_policy(VERSION 3.16)

# RESULT: PATH below the install prefix, or PATH when it is absolute.
function(tolvenik_installed_path result path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  get_filename_component(path "${path}" ABSOLUTE)
  set(${result} "${path}" PARENT_SCOPE)
endfunction()

# RESULT: the FOLDERS that this install makes, with their parents, deepest
# first: those not there yet, and those that an earlier install of this
# build into the same place made, as its MANIFEST lists them, so that
# installing again before uninstalling leaves nothing behind either.
function(tolvenik_folders_made result manifest folders)
  set(earlier "")
  if(EXISTS "${manifest}")
    file(STRINGS "${manifest}" earlier)
  endif()
  set(made "")
  foreach(folder IN LISTS folders)
    tolvenik_installed_path(folder "${folder}")
    while((NOT EXISTS "$ENV{DESTDIR}${folder}" OR folder IN_LIST earlier) AND NOT folder STREQUAL "/")
      list(APPEND made "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES made)
  # a folder sorts after its parent, so descending puts it first
  list(SORT made ORDER DESCENDING)
  set(${result} "${made}" PARENT_SCOPE)
endfunction()

# Installs the desktop entry SOURCE into FOLDER with the player named by
# its full path PLAYER, where SOURCE has the bare name: GLib drops an
# entry whose program is not on the desktop's PATH, which ~/.local/bin is
# often not. WORK is a folder of the build for the entry as written.
function(tolvenik_install_entry source folder player work)
  tolvenik_installed_path(folder "${folder}")
  tolvenik_installed_path(player "${player}")
  # An argument of Exec: in double quotes, with a backslash before each
  # ", `, $ and \, and % doubled; then escaped as a key file's string.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${player}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  file(READ "${source}" entry)
  string(REPLACE " Tolvenik %f\n" " \"${quoted}\" %f\n" installed "${entry}")
  if(installed STREQUAL entry)
    message(FATAL_ERROR "${source}: its Exec line does not end in \"Tolvenik %f\"")
  endif()
  # one file for each place installed to, so that two installs at once
  # do not write each other's
  string(MD5 place "$ENV{DESTDIR}${folder}")
  get_filename_component(name "${source}" NAME)
  set(written "${work}/${place}.desktop")
  file(WRITE "${written}" "${installed}")
  file(INSTALL "${written}" DESTINATION "${folder}" TYPE FILE RENAME "${name}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(REMOVE "${written}")
  # file(INSTALL) lists what it installed in this function's scope
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
