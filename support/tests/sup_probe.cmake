# Child programs of the support library's tests: one probe, compiled once, in two programs.
add_library(sup_probe_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/sup_probe.cpp)
target_link_libraries(sup_probe_main PUBLIC tarnwick_support tarnwick_product_options)

add_executable(sup_probe)
target_link_libraries(sup_probe PRIVATE sup_probe_main)

# The same probe with a compatibility manifest, so Windows 8.1 and 10 report their true version.
add_executable(sup_probe_compat ${CMAKE_CURRENT_LIST_DIR}/sup_probe_compat.rc)
target_link_libraries(sup_probe_compat PRIVATE sup_probe_main)
target_include_directories(sup_probe_compat PRIVATE ${CMAKE_CURRENT_LIST_DIR})   # the manifest, for windres
