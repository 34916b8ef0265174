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
configure_file(cmake/ZelvoAnalyticsConfigVersion.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalyticsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvoAnalytics)
# The .pc file finds the prefix from its own place (lib/pkgconfig -> ../..), so an install
# moved or made with `cmake --install --prefix` elsewhere still gives the right paths.
file(RELATIVE_PATH ZELVO_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZELVO_PC_PREFIX_FROM_PCDIR "${ZELVO_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/ZelvoAnalytics.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalytics.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZelvoAnalytics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Consumer projects built against the installed package, as a user would: with CMake asking
# for a version and for a range, and with pkg-config, each against an install in a fresh
# prefix.
if(ZELVO_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT ZELVO_SANITIZE)
  set(_stage ${CMAKE_BINARY_DIR}/find-package-test)
  add_test(NAME find-package-install
    COMMAND sh -c "rm -rf \"$0/prefix\" \"$0\"/build-* && \"$1\" --install \"$2\" --prefix \"$0/prefix\""
            ${_stage} ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  set(_request_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  math(EXPR _next_major "${PROJECT_VERSION_MAJOR} + 1")
  set(_request_range "0.1...<${_next_major}.0")
  foreach(kind version range)
    add_test(NAME find-package-consumer-${kind}
      COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${PROJECT_SOURCE_DIR}/tests/find-package ${_stage}/build-${kind}
        --build-generator ${CMAKE_GENERATOR}
        --build-options -DCMAKE_PREFIX_PATH=${_stage}/prefix -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
                        -DZELVO_REQUEST=${_request_${kind}} -DZELVO_TOO_NEW=${_next_major}.0
        --test-command consumer ${PROJECT_VERSION})
    set_tests_properties(find-package-consumer-${kind} PROPERTIES FIXTURES_REQUIRED zelvo_installed)
  endforeach()
  add_test(NAME pkg-config-consumer
    COMMAND ${PROJECT_SOURCE_DIR}/tests/find-package/pkg_config_consumer.sh
            ${CMAKE_BINARY_DIR} ${_stage}/pc ${CMAKE_CXX_COMPILER} ${PROJECT_VERSION})
  set_tests_properties(find-package-install PROPERTIES FIXTURES_SETUP zelvo_installed)
  # Both install this build, and an install writes the systemd unit for its prefix into the
  # build tree first: two at once would write it over each other.
  set_tests_properties(find-package-install pkg-config-consumer PROPERTIES
    RESOURCE_LOCK zelvo_build_install)
  if(TARGET zelvo-analyticsd)
    add_test(NAME systemd-unit COMMAND ${PROJECT_SOURCE_DIR}/tests/systemd_unit.sh ${_stage}/prefix)
    set_tests_properties(systemd-unit PROPERTIES FIXTURES_REQUIRED zelvo_installed SKIP_RETURN_CODE 77)
  endif()
endif()

# The service's documents, and on Linux its systemd user unit. The unit is written when
# installing, so that ExecStart= names the binary under the prefix actually installed to
# (`cmake --install BUILD --prefix /opt/zelvo`), DESTDIR included.
if(TARGET zelvo-analyticsd)
  install(FILES docs/service.md docs/policy.md docs/policy.example.json
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# A systemd unit written when installing, so that ExecStart= names the binary under the prefix
# actually installed to and Documentation= the installed page: zelvo_install_unit(TARGET
# NAME KIND), KIND user or system.
function(zelvo_install_unit target name kind)
  if(NOT TARGET ${target} OR WIN32)
    return()
  endif()
  set(_unit_in ${PROJECT_SOURCE_DIR}/packaging/${name}.in)
  set(_unit_out ${CMAKE_BINARY_DIR}/packaging/${name})
  # BINDIR and DOCDIR as configured (usually relative), the prefix as installed to.
  install(CODE "
    foreach(_pair \"BINDIR;${CMAKE_INSTALL_BINDIR}\" \"DOCDIR;${CMAKE_INSTALL_DOCDIR}\")
      list(GET _pair 0 _kind)
      list(GET _pair 1 _dir)
      if(NOT IS_ABSOLUTE \"\${_dir}\")
        set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
      endif()
      set(ZELVO_UNIT_\${_kind} \"\${_dir}\")
    endforeach()
    configure_file(\"${_unit_in}\" \"${_unit_out}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/${kind}\" TYPE FILE
         FILES \"${_unit_out}\")")
endfunction()
zelvo_install_unit(zelvo-analyticsd zelvo-analyticsd.service user)
if(TARGET zelvo-analytics-collector)
  install(FILES docs/fleet.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
zelvo_install_unit(zelvo-analytics-collector zelvo-analytics-collector.service system)
zelvo_install_unit(zelvo-analytics-gateway zelvo-analytics-gateway.service system)

# `cpack` in a build folder packs what `cmake --install` puts into a prefix: a ZIP for Windows
# (ZelvoAnalytics-VERSION-win32.zip: bin/ with the DLLs, the service and the CLI, include/,
# lib/ with the import libraries and the CMake package, share/doc/), a .tar.gz elsewhere. Only
# for this project on its own: a parent project keeps its own packaging.
if(_zelvo_top)
  set(CPACK_PACKAGE_NAME ZelvoAnalytics)
  set(CPACK_PACKAGE_VENDOR Zelvo)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelvo analytics client library, local service and CLI")
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME})
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_STRIP_FILES ${ZELVO_INSTALL_STRIP})
  include(CPack)
endif()
