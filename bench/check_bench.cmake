# tarnwick-check's run time against the sample service (installed for the run), beside the
# checker's start and end alone. Run it with bench/run-bench.sh <build-dir> check_bench
# [rounds] [another tarnwick-check.exe to compare].
add_executable(check_bench ${CMAKE_CURRENT_LIST_DIR}/check_bench.cpp)
target_link_libraries(check_bench PRIVATE tarnwick_service_client tarnwick_testsupport advapi32)
add_dependencies(check_bench tarnwick-check TarnwickService)
