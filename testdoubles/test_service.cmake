# A small real service that the support library's tests install, start, stop and delete.
add_executable(test_service ${CMAKE_CURRENT_LIST_DIR}/test_service.cpp)
target_link_libraries(test_service PRIVATE tarnwick_product_options advapi32)
