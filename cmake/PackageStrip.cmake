# Runs before CPack builds the package: removes the debugging sections from
# the installed programs and libraries. Their symbol tables stay: stack dumps
# and crash reports name functions from them.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND strip --strip-debug "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip --strip-debug failed for ${file}")
    endif()
  endif()
endforeach()
