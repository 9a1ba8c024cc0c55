# Child of the security helpers' tests: a fresh process whose threads race to the first call.
# Built beside the test program, which starts it from its own folder.
add_executable(sec_acl_race ${CMAKE_CURRENT_LIST_DIR}/sec_acl_race.cpp)
target_link_libraries(sec_acl_race PRIVATE tarnwick_support tarnwick_product_options advapi32)
add_dependencies(security_helpers_test sec_acl_race)
