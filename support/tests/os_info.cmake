# OS identification: the classifier and the reading through its seam, then real detection in
# probes to which Wine reports each emulated version.
tarnwick_add_gtest(os_info_test ${CMAKE_CURRENT_LIST_DIR}/os_info_test.cpp)
target_link_libraries(os_info_test PRIVATE tarnwick_support)
tarnwick_add_wine_test(NAME os_info COMMAND os_info_test)

tarnwick_add_gtest(os_info_wine_test ${CMAKE_CURRENT_LIST_DIR}/os_info_wine_test.cpp)
target_link_libraries(os_info_wine_test PRIVATE tarnwick_support advapi32)
add_dependencies(os_info_wine_test sup_probe sup_probe_compat)
tarnwick_add_wine_test(NAME os_info_wine COMMAND os_info_wine_test)
