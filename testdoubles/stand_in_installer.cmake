# The installer's stand-in; tests copy it to Tarnwick\SETUP.EXE where they need that name.
add_executable(stand_in_installer WIN32 ${CMAKE_CURRENT_LIST_DIR}/stand_in_installer.cpp)
target_link_libraries(stand_in_installer PRIVATE tarnwick_product_options advapi32)

# Header-only reader of its log, for tests.
add_library(tarnwick_installer_log INTERFACE)
target_include_directories(tarnwick_installer_log INTERFACE ${CMAKE_CURRENT_LIST_DIR})

if(TARNWICK_TESTS)
  tarnwick_add_gtest(sup_stand_in_installer_test ${CMAKE_CURRENT_LIST_DIR}/sup_stand_in_installer_test.cpp)
  target_link_libraries(sup_stand_in_installer_test PRIVATE tarnwick_installer_log advapi32)
  add_dependencies(sup_stand_in_installer_test stand_in_installer)
  tarnwick_add_wine_test(NAME sup_stand_in_installer COMMAND sup_stand_in_installer_test LOCKS service_registry)
endif()
