# tolvenik_packages(VARIABLE LIST): the packages on LIST in the repository's
# packages file, joined by ", " as a Debian package's fields have them.
function(tolvenik_packages variable list)
  execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/list-packages ${list}
                  OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packages)
  string(REPLACE "\n" ", " joined "${names}")
  set(${variable} "${joined}" PARENT_SCOPE)
endfunction()
