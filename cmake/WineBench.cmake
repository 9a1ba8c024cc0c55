# Runs every test program under Wine, in a private headless prefix inside the build tree.
find_program(WINE_PROGRAM wine REQUIRED)
find_program(WINESERVER_PROGRAM wineserver REQUIRED)

set(TARNWICK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# The test bundle's folder (tests/bundle.cmake): its bin/ holds the helper programs of the tests.
set(TARNWICK_BUNDLE_FOLDER ${CMAKE_BINARY_DIR}/test-bundle)
configure_file(${CMAKE_SOURCE_DIR}/tests/wine/wine-exec.sh.in ${CMAKE_BINARY_DIR}/wine-exec.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-exec.sh)

# GoogleTest from Debian's source package, built with the cross compiler.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(TARNWICK_GTEST_SOURCE /usr/src/googletest)
# Its file names in the test programs (assertions, __FILE__) as googletest/..., not this
# machine's folder: the test bundle carries the programs to other machines.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${TARNWICK_GTEST_SOURCE}/=googletest/>")
add_subdirectory(${TARNWICK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()

# The session is started once before the tests and ended after them.
add_test(NAME wine_bench_start
         COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/bench.sh start ${TARNWICK_WINEPREFIX})
set_tests_properties(wine_bench_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 180)
add_test(NAME wine_bench_stop
         COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/bench.sh stop ${TARNWICK_WINEPREFIX})
set_tests_properties(wine_bench_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
# The try and picture tests run in prefixes of their own: what an earlier, killed run of them
# left is ended before they start (fixture tests_work), and what they leave after them.
add_test(NAME wine_bench_end_tests_before
         COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/bench.sh end-tests ${TARNWICK_WINEPREFIX})
add_test(NAME wine_bench_end_tests_after
         COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/bench.sh end-tests ${TARNWICK_WINEPREFIX})
set_tests_properties(wine_bench_end_tests_before PROPERTIES FIXTURES_SETUP tests_work TIMEOUT 60)
set_tests_properties(wine_bench_end_tests_after PROPERTIES FIXTURES_CLEANUP tests_work TIMEOUT 60)

# tarnwick_add_wine_test(NAME <name> COMMAND <target> [args...]
#                        [LOCKS <lock>...] [ENVIRONMENT <VAR=value>...] [LABELS <label>...]
#                        [TIMEOUT <s>])
# Adds a CTest test that runs a Windows program of this build under the bench.
# LOCKS names shared machine state the test changes (the service registry key, the
# launcher's mutex, the default pipe name), so tests touching the same state never overlap.
# LABELS load marks a full load run: `make load` runs those, the default suite leaves them out.
function(tarnwick_add_wine_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LOCKS;ENVIRONMENT;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT})
  # The client compares the default pipe's server with the registered service, so whatever
  # a test finds on the default pipe depends on the service's registry key as well.
  if("default_pipe" IN_LIST T_LOCKS AND NOT "service_registry" IN_LIST T_LOCKS)
    list(APPEND T_LOCKS service_registry)
  endif()
  if(T_LOCKS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  # The helper programs, as the test bundle holds them (tests/bundle.cmake).
  list(APPEND T_ENVIRONMENT TARNWICK_TEST_HELPERS=${TARNWICK_BUNDLE_FOLDER}/bin)
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# A GoogleTest program: gtest/gmock linked statically, and the shared test support
# (testsupport/).
function(tarnwick_add_gtest target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE gtest_main gmock tarnwick_testsupport)
endfunction()
