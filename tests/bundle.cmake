# The test bundle: the suite's test programs that need nothing of the Linux side, with the
# helper programs and libraries they start or load, gathered in one folder (test-bundle/bin)
# that tools/make-test-bundle.sh packs with tests/bundle/run-tests.cmd for a Windows machine.
# The bench's tests find their helpers in that same folder (TARNWICK_TEST_HELPERS), so a helper
# this list misses fails the suite, not only the bundle.
set(TARNWICK_BUNDLE_TESTS
  once_test
  os_info_test os_info_wine_test security_helpers_test
  process_helpers_test process_helpers_dbcs_test process_helpers_registry_test
  process_helpers_service_test process_helpers_shell_test
  service_client_test stand_in_program_test server_identity_program_test hostile_service_test
  shared_memory_test shared_memory_attributes_test shared_memory_program_test
  kit_units_test kit_programs_test serving_units_test server_bounds_test sample_service_test
  kit_installer_folder_test
  fw_core_test
  launcher_inproc_test launcher_res_test launcher_e2e_test
  box_watcher_test stand_in_installer_test stand_in_installer_folder_test)
set(TARNWICK_BUNDLE_HELPERS
  TarnwickSetup TarnwickSetup_ja_partial TarnwickSetup_ja_no_messages launcher_no_about_string
  stand_in_installer stand_in_service test_service broken_service pipe_squatter
  TarnwickService sample_installer tarnwick-check tarnwick-call
  sup_probe sup_probe_compat sec_token_probe sec_acl_race
  fw_planted fw_dllsearch_probe fw_entry_probe)

set(_bundle_bin ${TARNWICK_BUNDLE_FOLDER}/bin)
set(_bundle_copies)
foreach(_target IN LISTS TARNWICK_BUNDLE_TESTS TARNWICK_BUNDLE_HELPERS)
  if(NOT TARGET ${_target})
    message(FATAL_ERROR "test bundle: no target ${_target}")
  endif()
  list(APPEND _bundle_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${_target}> ${_bundle_bin}/)
endforeach()
# The runner's list, the test programs' file names one a line, and the packer's, every file.
set(_bundle_tests)
set(_bundle_files)
foreach(_target IN LISTS TARNWICK_BUNDLE_TESTS)
  string(APPEND _bundle_tests "$<TARGET_FILE_NAME:${_target}>\n")
endforeach()
foreach(_target IN LISTS TARNWICK_BUNDLE_TESTS TARNWICK_BUNDLE_HELPERS)
  string(APPEND _bundle_files "$<TARGET_FILE_NAME:${_target}>\n")
endforeach()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(_bundle_arch i686)
else()
  set(_bundle_arch x86_64)
endif()
# The bundle's name: its folder in the archive and the archive's.
file(WRITE ${TARNWICK_BUNDLE_FOLDER}/name.txt "tarnwick-tests-${PROJECT_VERSION}-${_bundle_arch}\n")
file(GENERATE OUTPUT ${TARNWICK_BUNDLE_FOLDER}/tests.txt CONTENT "${_bundle_tests}")
file(GENERATE OUTPUT ${TARNWICK_BUNDLE_FOLDER}/files.txt CONTENT "${_bundle_files}")

add_custom_target(test_bundle_files ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_bundle_bin}
  ${_bundle_copies}
  COMMENT "Gathering the test bundle's programs in ${_bundle_bin}"
  VERBATIM)
add_dependencies(test_bundle_files ${TARNWICK_BUNDLE_TESTS} ${TARNWICK_BUNDLE_HELPERS})

# The bundle as a maker runs it: packed, unpacked into an odd folder of a fresh prefix of its
# own and run under Wine's cmd with a bare environment. It repeats most of the suite one program
# after another (about 5 minutes), so it is a load run. The i686 bundle stands for both.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  add_test(NAME bundle_wine
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/bundle/check.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/bundle-test)
  set_tests_properties(bundle_wine PROPERTIES LABELS load TIMEOUT 1200)
endif()
