# Child of the security helpers' tests, started with restricted primary tokens.
# Built beside the test program, which starts it from its own folder.
add_executable(sec_token_probe ${CMAKE_CURRENT_LIST_DIR}/sec_token_probe.cpp)
target_link_libraries(sec_token_probe PRIVATE tarnwick_support tarnwick_product_options advapi32)
add_dependencies(security_helpers_test sec_token_probe)
