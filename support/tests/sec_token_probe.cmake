# Child of the security helpers' tests, started with restricted primary tokens.
# It is put beside the test program, which starts it from its own folder.
add_executable(sec_token_probe ${CMAKE_CURRENT_LIST_DIR}/sec_token_probe.cpp)
target_link_libraries(sec_token_probe PRIVATE tarnwick_support tarnwick_product_options advapi32)
set_target_properties(sec_token_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:security_helpers_test>)
add_dependencies(security_helpers_test sec_token_probe)
