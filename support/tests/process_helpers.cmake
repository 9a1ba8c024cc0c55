# Process, instance, path and service-registration helpers. The registry and service tests
# change shared machine state and take its lock; the code-page test runs under 932.
tarnwick_add_gtest(process_helpers_test ${CMAKE_CURRENT_LIST_DIR}/process_helpers_test.cpp)
target_link_libraries(process_helpers_test PRIVATE tarnwick_support)
add_dependencies(process_helpers_test sup_probe stand_in_installer)
tarnwick_add_wine_test(NAME process_helpers COMMAND process_helpers_test)

tarnwick_add_gtest(process_helpers_dbcs_test ${CMAKE_CURRENT_LIST_DIR}/process_helpers_dbcs_test.cpp)
target_link_libraries(process_helpers_dbcs_test PRIVATE tarnwick_support)
add_dependencies(process_helpers_dbcs_test sup_probe)
tarnwick_add_wine_test(NAME process_helpers_dbcs COMMAND process_helpers_dbcs_test
                       ENVIRONMENT LANG=ja_JP.UTF-8)

tarnwick_add_gtest(process_helpers_registry_test ${CMAKE_CURRENT_LIST_DIR}/process_helpers_registry_test.cpp)
target_link_libraries(process_helpers_registry_test PRIVATE tarnwick_support advapi32)
tarnwick_add_wine_test(NAME process_helpers_registry COMMAND process_helpers_registry_test LOCKS service_registry)

tarnwick_add_gtest(process_helpers_service_test ${CMAKE_CURRENT_LIST_DIR}/process_helpers_service_test.cpp)
target_link_libraries(process_helpers_service_test PRIVATE tarnwick_support advapi32)
add_dependencies(process_helpers_service_test test_service)
tarnwick_add_wine_test(NAME process_helpers_service COMMAND process_helpers_service_test LOCKS scm)

tarnwick_add_gtest(process_helpers_shell_test ${CMAKE_CURRENT_LIST_DIR}/process_helpers_shell_test.cpp)
target_link_libraries(process_helpers_shell_test PRIVATE tarnwick_support)
add_dependencies(process_helpers_shell_test stand_in_installer)
tarnwick_add_wine_test(NAME process_helpers_shell COMMAND process_helpers_shell_test)
