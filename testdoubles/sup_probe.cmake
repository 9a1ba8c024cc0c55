# Child programs of the support library's tests.
add_executable(sup_probe ${CMAKE_CURRENT_LIST_DIR}/sup_probe.cpp)
target_link_libraries(sup_probe PRIVATE tarnwick_support tarnwick_product_options)

# The same probe with a compatibility manifest, so Windows 8.1 and 10 report their true version.
add_executable(sup_probe_compat ${CMAKE_CURRENT_LIST_DIR}/sup_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/sup_probe_compat.rc)
target_link_libraries(sup_probe_compat PRIVATE tarnwick_support tarnwick_product_options)
target_include_directories(sup_probe_compat PRIVATE ${CMAKE_CURRENT_LIST_DIR})   # the manifest, for windres

# Helpers shared by the support library's tests.
add_library(sup_test_support INTERFACE)
target_include_directories(sup_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR})
