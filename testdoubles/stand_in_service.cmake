# The pipe service stand-in: a library for in-process servers, and a program for
# tests of other processes and demos.
add_library(stand_in_service_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/stand_in_service.cpp)
target_include_directories(stand_in_service_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/service_client)
target_link_libraries(stand_in_service_lib PUBLIC advapi32 tarnwick_testsupport PRIVATE tarnwick_serving)

add_executable(stand_in_service ${CMAKE_CURRENT_LIST_DIR}/stand_in_service.main.cpp)
target_link_libraries(stand_in_service PRIVATE stand_in_service_lib stand_in_mapping_lib)

# The service's shared-memory duties, as hooks that compose with the stand-in's.
add_library(stand_in_mapping_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/stand_in_mapping.cpp)
target_include_directories(stand_in_mapping_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(stand_in_mapping_lib PUBLIC stand_in_service_lib tarnwick_service_client PRIVATE tarnwick_serving)
