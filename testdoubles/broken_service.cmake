# A pipe server that breaks one duty of the service at a time, for tarnwick-check's tests.
add_executable(broken_service ${CMAKE_CURRENT_LIST_DIR}/broken_service.cpp)
target_link_libraries(broken_service PRIVATE stand_in_service_lib stand_in_mapping_lib)
