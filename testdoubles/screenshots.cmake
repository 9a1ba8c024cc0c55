# The pictures of the README: a viewer that shows the launcher's dialogs from the built
# executable's own templates, and a program that photographs the first dialog on the screen.
add_executable(dialog_viewer ${CMAKE_CURRENT_LIST_DIR}/dialog_viewer.cpp
  $<TARGET_OBJECTS:tarnwick_launcher_app>)
target_include_directories(dialog_viewer PRIVATE ${CMAKE_SOURCE_DIR}/launcher)
target_link_libraries(dialog_viewer PRIVATE tarnwick_framework tarnwick_support tarnwick_product_options)
add_dependencies(dialog_viewer TarnwickSetup)

add_executable(window_shot ${CMAKE_CURRENT_LIST_DIR}/window_shot.cpp)
target_link_libraries(window_shot PRIVATE tarnwick_product_options user32 gdi32)

# The committed pictures still fit the launcher: rendered anew, each must keep its width and
# height. Its own display and prefix, so it runs beside the bench. The 32-bit build is the
# one the pictures show.
if(TARNWICK_TESTS AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME screenshots_size
           COMMAND bash ${CMAKE_SOURCE_DIR}/tools/screenshots.sh --check ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR}/docs/screenshots)
  set_tests_properties(screenshots_size PROPERTIES TIMEOUT 300 RESOURCE_LOCK screenshots_prefix)
endif()
