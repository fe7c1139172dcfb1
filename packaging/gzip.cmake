# wistmoor_install_gzipped(SOURCE DESTINATION [RENAME NAME]): installs SOURCE
# compressed as Debian wants documentation and manual pages: gzip at its
# highest level, without the name and time stamp that make every build's
# file different. The compressed file is made by the normal build.
include_guard(GLOBAL)

function(wistmoor_install_gzipped source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RENAME" "")
  get_filename_component(name "${source}" NAME)
  if(arg_RENAME)
    set(name "${arg_RENAME}")
  endif()
  set(output "${CMAKE_BINARY_DIR}/packaging/gz/${name}.gz")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging/gz")
  add_custom_command(OUTPUT "${output}"
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${source}" "${output}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "wistmoor_gz_${name}" target)
  add_custom_target(${target} ALL DEPENDS "${output}")
  install(FILES "${output}" DESTINATION "${destination}")
endfunction()
