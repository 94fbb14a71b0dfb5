# Removes what `cmake --install` of a build put in place, as the build's
# install manifest lists it: each file, and each folder that the install
# made once it is empty. DESTDIR is honoured as the install honours it.
# Usage: cmake -D TOLVENIK_MANIFEST=BUILD/install_manifest.txt -P uninstall.cmake
# (the build's `uninstall` target). Fails, having removed what it could,
# when a file cannot be removed.
cmake_minimum_required(VERSION 3.16)
if(NOT EXISTS "${TOLVENIK_MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${TOLVENIK_MANIFEST} is written by cmake --install")
endif()

file(STRINGS "${TOLVENIK_MANIFEST}" installed)
foreach(path IN LISTS installed)
  set(path "$ENV{DESTDIR}${path}")
  set(left "")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(GLOB left LIST_DIRECTORIES true "${path}/*" "${path}/.*")
    if(left)
      message(STATUS "Keeping: ${path}, which holds more")
    else()
      message(STATUS "Removing: ${path}")
      file(REMOVE_RECURSE "${path}")
    endif()
  elseif(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  endif()
  if(EXISTS "${path}" AND NOT left)
    message(SEND_ERROR "Cannot remove ${path}")
  endif()
endforeach()
