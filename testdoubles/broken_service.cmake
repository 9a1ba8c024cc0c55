# The sample service's serving code with one duty broken at a time, for tarnwick-check's tests.
add_executable(broken_service ${CMAKE_CURRENT_LIST_DIR}/broken_service.cpp)
target_link_libraries(broken_service PRIVATE tarnwick_serving tarnwick_service_client tarnwick_support)
