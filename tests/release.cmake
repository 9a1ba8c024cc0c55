# The release (tools/release.sh): refusals, a signed release and its image, the image as a CD-ROM
# under Wine, and the signed launcher through the end-to-end suite. Releases are of the i686
# launcher, so these run in the i686 tree only. The release has a build tree of its own.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86" AND TARGET launcher_e2e_test)
  set(_release_work ${CMAKE_BINARY_DIR}/release-test)
  set(_release_check ${CMAKE_CURRENT_LIST_DIR}/release/check.sh)

  add_test(NAME release_refusals COMMAND ${_release_check} refusals ${_release_work})
  add_test(NAME release_dist COMMAND ${_release_check} dist ${_release_work} ${PROJECT_VERSION})
  set_tests_properties(release_refusals release_dist PROPERTIES RESOURCE_LOCK release_build TIMEOUT 300
    ENVIRONMENT TARNWICK_TEST_PROGRAM=$<TARGET_FILE:minimal_win32>)
  set_tests_properties(release_dist PROPERTIES FIXTURES_SETUP release_dist)

  tarnwick_add_gtest(release_medium_test ${CMAKE_CURRENT_LIST_DIR}/release_medium_test.cpp)
  target_link_libraries(release_medium_test PRIVATE launcher_e2e_support)

  tarnwick_add_wine_test(NAME release_medium
    COMMAND ${_release_check} medium ${_release_work} ${CMAKE_BINARY_DIR}/wine-exec.sh
            $<TARGET_FILE:release_medium_test>
    LOCKS service_registry launcher_mutex
    ENVIRONMENT LANG=C.UTF-8 LC_ALL=C.UTF-8 TARNWICK_E2E_LAUNCHER=${_release_work}/dist/TarnwickSetup.exe)
  tarnwick_add_wine_test(NAME release_signed_launcher_e2e
    COMMAND launcher_e2e_test --gtest_filter=-*LauncherJapanese*:*MixedLanguage*
    LOCKS service_registry launcher_mutex drive_t_root
    ENVIRONMENT LANG=C.UTF-8 LC_ALL=C.UTF-8 TARNWICK_E2E_LAUNCHER=${_release_work}/dist/TarnwickSetup.exe
    TIMEOUT 240)
  set_tests_properties(release_medium release_signed_launcher_e2e PROPERTIES FIXTURES_REQUIRED "wine;release_dist")
endif()

# The release's checks of an installer folder, as tables of its pure parts.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  add_test(NAME release_medium_check
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/release/medium_check_test.py)
  add_test(NAME release_stopped COMMAND ${CMAKE_CURRENT_LIST_DIR}/release/check.sh stopped ${CMAKE_BINARY_DIR}/release-test)
  set_tests_properties(release_stopped PROPERTIES RESOURCE_LOCK release_build TIMEOUT 400)
  # Skipped where the disk has no room for a 4 GiB image.
  add_test(NAME release_multi_extent COMMAND ${CMAKE_CURRENT_LIST_DIR}/release/check.sh multi_extent ${CMAKE_BINARY_DIR}/release-test)
  set_tests_properties(release_multi_extent PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  # --help of the scripts and of the programs a newcomer runs.
  set(_help_programs service_state TarnwickService tarnwick-check tarnwick-call box_watcher dialog_viewer
                     window_shot check_bench pipe_bench shared_memory_bench)
  list(TRANSFORM _help_programs REPLACE "(.+)" "$<TARGET_FILE:\\1>")
  tarnwick_add_wine_test(NAME programs_help
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/release/help_test.sh ${CMAKE_BINARY_DIR}/wine-exec.sh ${_help_programs})
endif()

# make try: a medium's launcher and installer under Wine in a throwaway prefix of its own.
# Media as Windows reads them; installers that fail, hang or wait at their window; a stopped
# run. Each group has a work folder and prefix of its own, so they run side by side.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86" AND TARGET run_watched)
  add_executable(try_window_installer WIN32 ${CMAKE_CURRENT_LIST_DIR}/try/window_installer.cpp)
  foreach(group media installers stopped)
    add_test(NAME try_${group}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/try/check.sh ${group} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/try-test/${group})
    set_tests_properties(try_${group} PROPERTIES TIMEOUT 400)
  endforeach()
endif()
