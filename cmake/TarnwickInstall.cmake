# What `cmake --install` puts into a prefix: the two libraries, their public headers under
# include/tarnwick/, a CMake package (Tarnwick::support, Tarnwick::service_client) and
# relocatable pkg-config files. Nothing else of the tree is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNWICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwick)

install(TARGETS tarnwick_support tarnwick_service_client EXPORT TarnwickTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/support/support.h
              ${CMAKE_SOURCE_DIR}/service_client/service_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick)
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

foreach(_pc tarnwick-support tarnwick-service-client)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/${_pc}.pc.in ${CMAKE_BINARY_DIR}/sdk/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/sdk/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
