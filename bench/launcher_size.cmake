# The launcher's size and imports beside a minimal Win32 program built the same way:
# product options, -Os, -s, GUI subsystem, static runtime (set globally).
if(TARGET TarnwickSetup)
  add_executable(minimal_win32 WIN32 ${CMAKE_CURRENT_LIST_DIR}/minimal_win32.c)
  target_link_libraries(minimal_win32 PRIVATE tarnwick_product_options)
  target_compile_options(minimal_win32 PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
  target_link_options(minimal_win32 PRIVATE -mwindows $<$<CONFIG:Release,MinSizeRel>:-s>)

  # Prints the figures beside the baseline and fails above the launcher's budget or on an
  # import outside the allowed DLLs (make size-bench); the test launcher_image_check
  # enforces the same in the suite.
  add_custom_target(launcher_size_bench
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/launcher_size.sh --check
            --limit ${TARNWICK_LAUNCHER_MAX_BYTES} --objdump ${CMAKE_OBJDUMP}
            $<TARGET_FILE:TarnwickSetup> $<TARGET_FILE:minimal_win32>
    DEPENDS TarnwickSetup minimal_win32
    USES_TERMINAL)

  if(TARNWICK_TESTS)
    add_test(NAME launcher_size_import_forms
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/launcher_size_test.sh ${CMAKE_OBJDUMP}
                     $<TARGET_FILE:TarnwickSetup> $<TARGET_FILE:minimal_win32>)
  endif()
endif()
