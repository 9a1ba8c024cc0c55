# The security helpers' tests link only that part of the library, so they build on their own.
add_library(tarnwick_security_helpers_obj OBJECT ${CMAKE_CURRENT_LIST_DIR}/../security_helpers.cpp)
target_include_directories(tarnwick_security_helpers_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tarnwick_security_helpers_obj PRIVATE tarnwick_product_options)

tarnwick_add_gtest(security_helpers_test
  ${CMAKE_CURRENT_LIST_DIR}/security_helpers_test.cpp
  $<TARGET_OBJECTS:tarnwick_security_helpers_obj>)
target_include_directories(security_helpers_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(security_helpers_test PRIVATE advapi32)
tarnwick_add_wine_test(NAME security_helpers COMMAND security_helpers_test)
