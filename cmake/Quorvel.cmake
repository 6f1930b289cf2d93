# Helpers shared by every module's CMakeLists.txt.

# quorvel_test(NAME <name> LABEL unit|peer|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest executable registered with CTest as one test.
function(quorvel_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUORVEL_BUILD_DIR=${PROJECT_BINARY_DIR};QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVEL_EVENTLOG_SYSLOG=0")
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
