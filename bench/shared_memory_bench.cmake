# The buffer exchange through shared memory, library beside bare platform calls and memcpy,
# against the stand-in service and its mapping duties. Run it with
# bench/run-bench.sh <build-dir> shared_memory_bench.
add_executable(shared_memory_bench ${CMAKE_CURRENT_LIST_DIR}/shared_memory_bench.cpp)
target_link_libraries(shared_memory_bench PRIVATE tarnwick_service_client stand_in_mapping_lib)
# A short run that checks only that every exchange is answered with the right output; its
# figures are printed, never judged. The mapping set-up needs the default pipe.
tarnwick_add_wine_test(NAME shared_memory_bench_smoke COMMAND shared_memory_bench 2 1 5
  LOCKS default_pipe)
