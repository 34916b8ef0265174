# Installs the libraries, the public headers, a CMake package (find_package(ZelvoAnalytics))
# and a pkg-config file.
include(CMakePackageConfigHelpers)

set(_zelvo_targets ZelvoAnalyticsNativeClientLib)
if(TARGET RpcClient.Native)
  list(APPEND _zelvo_targets RpcClient.Native)
endif()
install(TARGETS ${_zelvo_targets} EXPORT ZelvoAnalyticsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/zelvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ZelvoAnalyticsTargets NAMESPACE Zelvo::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvoAnalytics)
configure_package_config_file(cmake/ZelvoAnalyticsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvoAnalytics)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvoAnalytics)
configure_file(cmake/ZelvoAnalytics.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalytics.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalytics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A consumer project built against the installed package, as a user would.
if(ZELVO_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT ZELVO_SANITIZE)
  set(_stage ${CMAKE_BINARY_DIR}/find-package-test)
  add_test(NAME find-package-install
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_stage}/prefix)
  add_test(NAME find-package-consumer
    COMMAND ${CMAKE_CTEST_COMMAND}
      --build-and-test ${PROJECT_SOURCE_DIR}/tests/find-package ${_stage}/build
      --build-generator ${CMAKE_GENERATOR}
      --build-options -DCMAKE_PREFIX_PATH=${_stage}/prefix -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      --test-command consumer)
  set_tests_properties(find-package-install PROPERTIES FIXTURES_SETUP zelvo_installed)
  set_tests_properties(find-package-consumer PROPERTIES FIXTURES_REQUIRED zelvo_installed)
endif()
