# Tests of the shared-memory exchanges. Most of them need the default pipe: the service makes
# mappings only there, whichever pipe the exchange itself uses.
set(_shm ${CMAKE_CURRENT_LIST_DIR})

tarnwick_add_gtest(shared_memory_test
  ${_shm}/shared_memory_test.cpp
  ${_shm}/shared_memory_exchange_test.cpp
  ${_shm}/shared_memory_load_test.cpp
  ${_shm}/huge_text_test.cpp)
target_include_directories(shared_memory_test PRIVATE ${_shm}/..)
target_link_libraries(shared_memory_test PRIVATE tarnwick_service_client stand_in_mapping_lib)

tarnwick_add_wine_test(NAME shared_memory_pure COMMAND shared_memory_test
  --gtest_filter=Name*:Align.*:Sizes.*:Memory.*)
tarnwick_add_wine_test(NAME shared_memory_exchange COMMAND shared_memory_test
  --gtest_filter=Exchange*:Refused.*:SmallMapping*:HugeText.* LOCKS default_pipe)
tarnwick_add_wine_test(NAME shared_memory_load COMMAND shared_memory_test
  --gtest_filter=Load.* LOCKS default_pipe)
tarnwick_add_wine_test(NAME shared_memory_load_full COMMAND shared_memory_test
  --gtest_filter=Load.* LOCKS default_pipe ENVIRONMENT TARNWICK_FULL_LOAD=1 LABELS load TIMEOUT 900)

# CreateSharedMemory with security attributes that cannot be made: a stand-in for the support
# library's function is linked in its place, so the product's code runs unchanged.
tarnwick_add_gtest(shared_memory_attributes_test ${_shm}/shared_memory_attributes_test.cpp)
target_link_libraries(shared_memory_attributes_test PRIVATE tarnwick_service_client)
target_include_directories(shared_memory_attributes_test PRIVATE
  $<TARGET_PROPERTY:tarnwick_support,INTERFACE_INCLUDE_DIRECTORIES>)
tarnwick_add_wine_test(NAME shared_memory_attributes COMMAND shared_memory_attributes_test)

# The stand-in program with its mapping duties, in a process of its own; its own main takes the
# program's path, or finds it with the helpers.
add_executable(shared_memory_program_test ${_shm}/shared_memory_program_test.cpp)
target_link_libraries(shared_memory_program_test PRIVATE gtest gmock tarnwick_service_client
  stand_in_mapping_lib)
target_include_directories(shared_memory_program_test PRIVATE ${CMAKE_SOURCE_DIR}/common ${_shm}/..)
add_dependencies(shared_memory_program_test stand_in_service)
tarnwick_add_wine_test(NAME shared_memory_program
  COMMAND shared_memory_program_test LOCKS default_pipe)

# A hostile service answering at random; it takes the default pipe for the mapping set-up.
tarnwick_add_gtest(hostile_service_test ${_shm}/hostile_service_test.cpp)
target_include_directories(hostile_service_test PRIVATE ${_shm}/..)
target_link_libraries(hostile_service_test PRIVATE tarnwick_service_client stand_in_mapping_lib)
tarnwick_add_wine_test(NAME service_client_hostile COMMAND hostile_service_test LOCKS default_pipe)
