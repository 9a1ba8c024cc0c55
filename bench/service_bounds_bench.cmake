# The sample service's bounds: a normal caller in another process beside one process that holds
# 1,100 connections, leaves 64 connections' replies unread, or asks for 300 mappings of 64 MiB,
# beside the same caller alone. Run it with bench/run-bench.sh <build-dir> service_bounds_bench.
add_executable(service_bounds_bench ${CMAKE_CURRENT_LIST_DIR}/service_bounds_bench.cpp)
target_link_libraries(service_bounds_bench PRIVATE tarnwick_service_client psapi advapi32)
target_include_directories(service_bounds_bench PRIVATE ${CMAKE_SOURCE_DIR}/testsupport ${CMAKE_SOURCE_DIR}/common)
add_dependencies(service_bounds_bench TarnwickService)
# A short run with a tenth of each load that checks only that the service runs and the figures
# can be read; they are printed, never judged.
tarnwick_add_wine_test(NAME service_bounds_bench_smoke COMMAND service_bounds_bench 2 0
  LOCKS default_pipe scm service_registry TIMEOUT 300)
