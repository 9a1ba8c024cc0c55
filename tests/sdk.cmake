# The SDK as an outside program uses it: installed, moved, compiled against as C and C++, the
# tarnwick-call example built both ways and run against the stand-in service, and the SDK's own
# sample service installed by its installer and judged by its checker. The mapped exchanges
# always set up over the default pipe name.
find_program(TARNWICK_PKG_CONFIG pkg-config REQUIRED)
add_test(NAME sdk_consumer
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sdk/sdk_consumer_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR} ${CMAKE_TOOLCHAIN_FILE} ${CMAKE_C_COMPILER}
                 ${CMAKE_CXX_COMPILER} ${CMAKE_OBJDUMP} ${CMAKE_NM}
                 ${CMAKE_BINARY_DIR}/wine-exec.sh $<TARGET_FILE:stand_in_service>)
set_tests_properties(sdk_consumer PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK "default_pipe;scm;service_registry"
                     TIMEOUT 600)

# The SDK archives' packer: same tree, same bytes.
add_test(NAME sdk_archive
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sdk/sdk_archive_test.sh ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR}/sdk-archive-test)
