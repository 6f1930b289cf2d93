# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on (fortify, stack protector, format checks, relro, bindnow; PIE is
# the compiler's default): the programs, their libraries and the tests that
# run their code are built with them. Left out: optimisation and debugging
# flags (the build type sets them), the prefix map of a Debian package build,
# and -Wdate-time (the port log's banner names the time of its build).
find_program(QUORVEL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QUORVEL_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

function(quorvel_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${QUORVEL_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*|Wdate-time)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

quorvel_buildflags(CPPFLAGS cppflags)
quorvel_buildflags(CFLAGS cflags)
quorvel_buildflags(CXXFLAGS cxxflags)
quorvel_buildflags(LDFLAGS ldflags)
# _FORTIFY_SOURCE needs optimisation: a Debug build goes without it.
foreach(flag IN LISTS cppflags)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
endforeach()
foreach(flag IN LISTS cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${ldflags})
list(JOIN cppflags " " cpp)
list(JOIN cxxflags " " cxx)
list(JOIN ldflags " " ld)
message(STATUS "Debian's hardening flags: ${cpp} ${cxx} ${ld}")
