# Round trips of the service client against the stand-in service, beside the same exchange
# made with bare platform calls; and a load run of many callers. Run it with
# bench/run-bench.sh <build-dir> pipe_bench.
add_executable(pipe_bench ${CMAKE_CURRENT_LIST_DIR}/pipe_bench.cpp)
target_link_libraries(pipe_bench PRIVATE tarnwick_service_client stand_in_service_lib advapi32)
# A short run that checks only that every call is answered and no handle is left open;
# its figures are printed, never judged.
tarnwick_add_wine_test(NAME pipe_bench_smoke COMMAND pipe_bench 20 1 10 LOCKS default_pipe)
