# The installer's stand-in; tests copy it to Tarnwick\SETUP.EXE where they need that name.
add_executable(stand_in_installer WIN32 ${CMAKE_CURRENT_LIST_DIR}/stand_in_installer.cpp)
target_link_libraries(stand_in_installer PRIVATE tarnwick_support tarnwick_product_options advapi32)
# Its log is read by testsupport/installer_log.h.
