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

# The Python package (bindings/python), with where the library lies relative to it, so that
# an installed copy finds the library of its own install: lib/python3/site-packages (on
# Windows python/, beside bin/ in the ZIP).
if(WIN32)
  set(ZELVO_PYTHON_INSTALL_DIR python CACHE STRING "Where the Python package is installed")
  set(_zelvo_python_lib ${CMAKE_INSTALL_BINDIR})
else()
  set(ZELVO_PYTHON_INSTALL_DIR lib/python3/site-packages CACHE STRING
      "Where the Python package is installed")
  set(_zelvo_python_lib ${CMAKE_INSTALL_LIBDIR})
endif()
if(IS_ABSOLUTE "${_zelvo_python_lib}" OR IS_ABSOLUTE "${ZELVO_PYTHON_INSTALL_DIR}")
  set(ZELVO_PYTHON_LIBRARY_DIR ${_zelvo_python_lib})
else()
  file(RELATIVE_PATH ZELVO_PYTHON_LIBRARY_DIR /prefix/${ZELVO_PYTHON_INSTALL_DIR}/zelvo_analytics
       /prefix/${_zelvo_python_lib})
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
     "\"\"\"Written by cmake --install: the library's folder, relative to this package.\"\"\"\n"
     "LIBRARY_DIR = \"${ZELVO_PYTHON_LIBRARY_DIR}\"\n")
install(DIRECTORY bindings/python/zelvo_analytics DESTINATION ${ZELVO_PYTHON_INSTALL_DIR}
  PATTERN __pycache__ EXCLUDE)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
  DESTINATION ${ZELVO_PYTHON_INSTALL_DIR}/zelvo_analytics)
install(FILES bindings/python/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/python)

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
                        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                        -DZELVO_REQUEST=${_request_${kind}} -DZELVO_TOO_NEW=${_next_major}.0
        --test-command consumer ${PROJECT_VERSION})
    set_tests_properties(find-package-consumer-${kind} PROPERTIES FIXTURES_REQUIRED zelvo_installed)
  endforeach()
  add_test(NAME pkg-config-consumer
    COMMAND ${PROJECT_SOURCE_DIR}/tests/find-package/pkg_config_consumer.sh
            ${CMAKE_BINARY_DIR} ${_stage}/pc ${CMAKE_CXX_COMPILER} ${PROJECT_VERSION})
  # The README's own recipes (its example with its pkg-config line and its find_package lines,
  # its C call), word for word, against the same install.
  add_test(NAME readme-recipes
    COMMAND ${PROJECT_SOURCE_DIR}/tests/find-package/readme_recipes.sh ${PROJECT_SOURCE_DIR}/README.md
            ${_stage}/prefix ${_stage}/readme ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
  set_tests_properties(readme-recipes PROPERTIES FIXTURES_REQUIRED zelvo_installed)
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

# The licence, its notices and the history: in the package's root on Windows, where the
# unpacked ZIP is the whole install, and with the other documents elsewhere.
set(_zelvo_legal_dir ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  set(_zelvo_legal_dir .)
endif()
install(FILES LICENSE NOTICE README.md CHANGELOG.md DESTINATION ${_zelvo_legal_dir})

# The service's documents, and on Linux its systemd user unit. The unit is written when
# installing, so that ExecStart= names the binary under the prefix actually installed to
# (`cmake --install BUILD --prefix /opt/zelvo`), DESTDIR included.
if(TARGET zelvo-analyticsd)
  install(FILES docs/service.md docs/policy.md docs/policy.example.json
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(WIN32)
    install(FILES docs/msvc.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()
# The programs' manual pages and their bash and zsh completions (Linux).
if(TARGET zelvo-analyticsd AND NOT WIN32)
  install(FILES packaging/man/zelvo-analytics.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/man/zelvo-analyticsd.8 packaging/man/zelvo-analytics-collector.8
    packaging/man/zelvo-analytics-gateway.8 packaging/man/zelvo-analytics-fleet-view.8
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  foreach(_program zelvo-analytics zelvo-analyticsd zelvo-analytics-collector
      zelvo-analytics-gateway zelvo-analytics-fleet-view)
    install(FILES packaging/completions/zelvo-analytics.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${_program})
  endforeach()
  install(FILES packaging/completions/_zelvo-analytics
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  if(ZELVO_BUILD_TESTS)
    add_test(NAME man-pages COMMAND ${PROJECT_SOURCE_DIR}/tests/man_pages.sh ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(man-pages PROPERTIES SKIP_RETURN_CODE 77)
  endif()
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
if(TARGET zelvo-analytics-collector OR TARGET zelvo-analytics-gateway)
  install(FILES docs/fleet.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
zelvo_install_unit(zelvo-analytics-collector zelvo-analytics-collector.service system)
zelvo_install_unit(zelvo-analytics-gateway zelvo-analytics-gateway.service system)

# `cpack` in a build folder packs what `cmake --install` puts into a prefix: a ZIP for Windows
# (ZelvoAnalytics-VERSION-win32.zip: LICENSE, NOTICE, README.md and CHANGELOG.md, bin/ with
# the DLLs, the service and the CLI, include/, lib/ with the import libraries and the CMake
# package, share/doc/), a .tar.gz elsewhere. Only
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
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  include(CPack)
endif()
