# The security helpers against the real token, objects and account database.
tarnwick_add_gtest(security_helpers_test ${CMAKE_CURRENT_LIST_DIR}/security_helpers_test.cpp)
target_link_libraries(security_helpers_test PRIVATE tarnwick_support advapi32)
tarnwick_add_wine_test(NAME security_helpers COMMAND security_helpers_test)
