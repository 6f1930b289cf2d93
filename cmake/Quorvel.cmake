# Helpers shared by every module's CMakeLists.txt.

# quorvel_test(NAME <name> LABEL unit|peer|e2e SOURCES ... LIBS ... [TIMEOUT s]
#              [DEPENDS targets...] [DEFINES defs...] [ENVIRONMENT VAR=value...]
#              [LINK_OPTIONS options...] [RUNS_OF_ITS_OWN])
# One GoogleTest executable registered with CTest as one test. DEPENDS names
# what the test runs (programs, modules), DEFINES the compile definitions
# that tell it where they are, ENVIRONMENT what it runs with. With
# RUNS_OF_ITS_OWN the executable is built but the caller registers its runs
# (quorvel_test_run), each with a part of its tests.
function(quorvel_test)
  cmake_parse_arguments(T "RUNS_OF_ITS_OWN" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;DEPENDS;DEFINES;ENVIRONMENT;LINK_OPTIONS"
    ${ARGN})
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Sanitized code runs several times slower.
  if(QUORVEL_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  if(QUORVEL_UNIT_TESTS_ONLY AND NOT T_LABEL STREQUAL "unit")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Test code builds light: optimising it buys nothing and costs build time.
  target_compile_options(${T_NAME} PRIVATE -O1 -g1)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES QUORVEL_TEST_LABEL ${T_LABEL} QUORVEL_TEST_TIMEOUT ${T_TIMEOUT}
    QUORVEL_TEST_ENVIRONMENT "${T_ENVIRONMENT}")
  if(NOT T_RUNS_OF_ITS_OWN)
    quorvel_test_run(${T_NAME} ${T_NAME})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
  endif()
  if(T_LINK_OPTIONS)
    target_link_options(${T_NAME} PRIVATE ${T_LINK_OPTIONS})
  endif()
endfunction()

# quorvel_test_run(<target> <name> [TIMEOUT s] [ENVIRONMENT VAR=value...])
# Registers a run of quorvel_test's executable <target> with CTest as <name>,
# with the target's label, time limit and environment, and more of its own.
function(quorvel_test_run target name)
  cmake_parse_arguments(R "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  get_target_property(label ${target} QUORVEL_TEST_LABEL)
  get_target_property(timeout ${target} QUORVEL_TEST_TIMEOUT)
  get_target_property(environment ${target} QUORVEL_TEST_ENVIRONMENT)
  if(R_TIMEOUT)
    set(timeout ${R_TIMEOUT})
    if(QUORVEL_SANITIZE)
      math(EXPR timeout "${timeout} * 3")
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${target} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
    ENVIRONMENT "QUORVEL_BUILD_DIR=${PROJECT_BINARY_DIR};QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVEL_EVENTLOG_SYSLOG=0")
  if(environment)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${environment})
  endif()
  if(R_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${R_ENVIRONMENT})
  endif()
endfunction()

# quorvel_subdirectories(<folder>...)
# Adds the listed sub-folders. A sub-folder with a CMakeLists.txt that is not
# listed is a configure error, so none is left out unnoticed.
function(quorvel_subdirectories)
  foreach(child IN LISTS ARGN)
    add_subdirectory(${child})
  endforeach()
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list IN LISTS lists)
    get_filename_component(child ${list} DIRECTORY)
    if(NOT child IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${child} has a CMakeLists.txt but is not listed in "
        "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# quorvel_fuzz(NAME <name> SOURCES ... LIBS ...)
# A libFuzzer target, built only with QUORVEL_FUZZ=ON.
function(quorvel_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORVEL_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FUZZ_TARGETS ${F_NAME})
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# quorvel_check_sources(<folder>...)
# Every .cpp file below the folders must be a source of some target: a file
# left out of its CMakeLists.txt (a new or renamed test) is a configure error
# rather than code that silently never builds. Checked in the full build
# only, where every target exists.
function(quorvel_check_sources)
  set(listed)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
        list(APPEND listed ${source})
      endforeach()
    endforeach()
  endwhile()
  set(unlisted)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(file IN LISTS files)
      if(NOT file IN_LIST listed)
        list(APPEND unlisted ${file})
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " text)
    message(FATAL_ERROR "Sources that no target builds (list them in their CMakeLists.txt):\n  ${text}")
  endif()
endfunction()
