# Client code for the Wayland protocols beyond the core ones, made by
# wayland-scanner from wayland-protocols' XML into the build tree.
#
# tolvenik_wayland_protocols(TARGET XML...): each XML named from
# wayland-protocols' folder (stable/viewporter/viewporter.xml), or by its
# full path; TARGET gets its code and includes its header as
# "NAME-client-protocol.h".
enable_language(C)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols not found")
endif()

function(tolvenik_wayland_protocols target)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  foreach(xml ${ARGN})
    if(NOT IS_ABSOLUTE ${xml})
      set(xml ${WAYLAND_PROTOCOLS_DIR}/${xml})
    endif()
    get_filename_component(name ${xml} NAME_WE)
    set(header ${folder}/${name}-client-protocol.h)
    set(code ${folder}/${name}-protocol.c)
    add_custom_command(OUTPUT ${header} ${code}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
      COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
      DEPENDS ${xml}
      VERBATIM)
    target_sources(${target} PRIVATE ${header} ${code})
  endforeach()
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
