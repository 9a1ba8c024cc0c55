# Watches another process's message boxes: a library for tests and box_watcher.exe for people.
add_library(tarnwick_box_watcher STATIC ${CMAKE_CURRENT_LIST_DIR}/box_watcher.cpp)
target_include_directories(tarnwick_box_watcher PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarnwick_box_watcher PUBLIC user32)

add_executable(box_watcher ${CMAKE_CURRENT_LIST_DIR}/box_watcher_main.cpp)
target_include_directories(box_watcher PRIVATE ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(box_watcher PRIVATE tarnwick_box_watcher)

if(TARNWICK_TESTS)
  tarnwick_add_gtest(box_watcher_test ${CMAKE_CURRENT_LIST_DIR}/box_watcher_test.cpp)
  target_link_libraries(box_watcher_test PRIVATE tarnwick_box_watcher)
  tarnwick_add_wine_test(NAME box_watcher COMMAND box_watcher_test)
endif()

# run_watched.exe: a program's message boxes and every program it starts, seen from outside
# through a job object (make try).
add_executable(run_watched ${CMAKE_CURRENT_LIST_DIR}/run_watched.cpp)
target_include_directories(run_watched PRIVATE ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(run_watched PRIVATE tarnwick_box_watcher)
