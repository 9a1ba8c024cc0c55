# What `cmake --install` puts into a prefix: the two libraries, their public headers under
# include/tarnwick/, a CMake package (Tarnwick::support, Tarnwick::service_client),
# relocatable pkg-config files and the service makers' guide. Nothing else of the tree is
# installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNWICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwick)

install(TARGETS tarnwick_support tarnwick_service_client EXPORT TarnwickTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/support/support.h
              ${CMAKE_SOURCE_DIR}/service_client/service_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick)
# For the service's makers: the protocol, the duties and how tarnwick-check verifies them.
install(FILES ${CMAKE_SOURCE_DIR}/docs/service-makers-guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick)
# A C++ program's link would take the compiler's runtime as DLLs that Windows lacks (i686:
# libgcc_s_dw2-1.dll; both: libstdc++-6.dll, and libwinpthread-1.dll as soon as the static C++
# library is used at all, std::string alone included). Only -static keeps the last one out: the
# driver's own -lpthread comes after every library of the link, where nothing else reaches it.
# The options are link items, not link options, and sit on each exported target: CMake passes
# link items on through a $<LINK_ONLY:> dependency and in every version, where link options of
# such a dependency are dropped under the policies of CMake before 3.17 (CMP0099) and
# $<LINK_LANGUAGE> needs 3.18. A C program gets them too, as through pkg-config; gcc needs
# none of them and ignores -static-libstdc++.
set(TARNWICK_CONSUMER_RUNTIME -static-libgcc -static-libstdc++ -static)
foreach(_target tarnwick_support tarnwick_service_client)
  foreach(_runtime IN LISTS TARNWICK_CONSUMER_RUNTIME)
    target_link_libraries(${_target} INTERFACE $<INSTALL_INTERFACE:${_runtime}>)
  endforeach()
endforeach()

install(EXPORT TarnwickTargets NAMESPACE Tarnwick:: FILE TarnwickTargets.cmake
        DESTINATION ${TARNWICK_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/sdk/TarnwickConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/TarnwickConfig.cmake INSTALL_DESTINATION ${TARNWICK_CMAKE_DIR})
# The version check also refuses a package of the other pointer size.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/TarnwickConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/TarnwickConfig.cmake
              ${CMAKE_BINARY_DIR}/sdk/TarnwickConfigVersion.cmake
        DESTINATION ${TARNWICK_CMAKE_DIR})

string(REPLACE ";" " " TARNWICK_CONSUMER_RUNTIME_FLAGS "${TARNWICK_CONSUMER_RUNTIME}")
foreach(_pc tarnwick-support tarnwick-service-client)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/${_pc}.pc.in ${CMAKE_BINARY_DIR}/sdk/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/sdk/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# A toolchain file for this SDK's target that also finds the package: a common mingw-w64
# toolchain file searches packages only under its own root and ignores CMAKE_PREFIX_PATH.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TARNWICK_ARCH x86_64)
  set(TARNWICK_PROCESSOR AMD64)
else()
  set(TARNWICK_ARCH i686)
  set(TARNWICK_PROCESSOR x86)
endif()
set(TARNWICK_TRIPLE ${TARNWICK_ARCH}-w64-mingw32)
configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/toolchain.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/toolchain-${TARNWICK_TRIPLE}.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk/toolchain-${TARNWICK_TRIPLE}.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick)
