# The C interface on Windows: the exports listed in ZelvoAnalyticsNativeClientLib.def, and the
# MSVC import library ZelvoAnalyticsNativeClientLib.lib made from it with llvm-dlltool,
# installed beside the mingw import library. Included by the top-level CMakeLists.txt once
# the library target exists.
set(ZELVO_C_API_DEF ${CMAKE_CURRENT_LIST_DIR}/ZelvoAnalyticsNativeClientLib.def)

# The C header states the version for C programs; it must be the version of Version.h.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/zelvo/analytics/zelvo_analytics.h _zelvo_c_version
     REGEX "^#define ZELVO_ANALYTICS_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "ZELVO_ANALYTICS_VERSION_${_part} ([0-9]+)" _ "${_zelvo_c_version}")
  if(NOT "${CMAKE_MATCH_1}" STREQUAL "${PROJECT_VERSION_${_part}}")
    message(FATAL_ERROR "zelvo_analytics.h says ZELVO_ANALYTICS_VERSION_${_part} "
                        "'${CMAKE_MATCH_1}', Version.h '${PROJECT_VERSION_${_part}}': make them agree")
  endif()
endforeach()

if(WIN32)
  # The linker exports the C functions under their plain names (no leading underscore on
  # 32-bit), as the .def file lists them; the C++ classes stay exported as they are.
  target_sources(ZelvoAnalyticsNativeClientLib PRIVATE ${ZELVO_C_API_DEF})

  find_program(ZELVO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(NOT ZELVO_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found (Debian package llvm): no MSVC import library")
  else()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(_zelvo_dlltool_machine i386:x86-64)
    else()
      set(_zelvo_dlltool_machine i386)
    endif()
    set(ZELVO_MSVC_IMPORT_LIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/ZelvoAnalyticsNativeClientLib.lib)
    add_custom_command(OUTPUT ${ZELVO_MSVC_IMPORT_LIB}
      COMMAND ${ZELVO_LLVM_DLLTOOL} -m ${_zelvo_dlltool_machine} -d ${ZELVO_C_API_DEF}
              -D ZelvoAnalyticsNativeClientLib.dll -l ${ZELVO_MSVC_IMPORT_LIB}
      DEPENDS ${ZELVO_C_API_DEF}
      COMMENT "MSVC import library ZelvoAnalyticsNativeClientLib.lib"
      VERBATIM)
    add_custom_target(zelvo_msvc_import_lib ALL DEPENDS ${ZELVO_MSVC_IMPORT_LIB})
    install(FILES ${ZELVO_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

# The header, the .def file and the DLL agree: every function the header declares is listed,
# nothing else is, and (on Windows) the DLL exports each under its plain name.
if(ZELVO_BUILD_TESTS)
  set(_zelvo_objdump "")
  if(WIN32)
    find_program(ZELVO_OBJDUMP NAMES ${ZELVO_MINGW_PREFIX}-objdump objdump)
    set(_zelvo_objdump ${ZELVO_OBJDUMP})
  endif()
  add_test(NAME c_api_exports
    COMMAND ${CMAKE_COMMAND}
      -DHEADER=${PROJECT_SOURCE_DIR}/include/zelvo/analytics/zelvo_analytics.h
      -DDEF=${ZELVO_C_API_DEF}
      -DLIBRARY=$<TARGET_FILE:ZelvoAnalyticsNativeClientLib>
      -DOBJDUMP=${_zelvo_objdump}
      -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
endif()
