# Fuzz targets of the transport, the exchanges with the service, the event path and the
# service's command handling. Included by fuzz/CMakeLists.txt, which defines zelvo_add_fuzzer.

# Coverage instrumentation for the code under test, not only for the entry points.
foreach(_zelvo_fuzzed zelvo_platform zelvo_dataclass zelvo_consent zelvo_service zelvo_session
                      parlen_wire RpcClient.Native parlen_test_server)
  if(TARGET ${_zelvo_fuzzed})
    target_compile_options(${_zelvo_fuzzed} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endforeach()

# Every part of the library, as analytics_tests links them.
set(_zelvo_library_parts zelvo_session zelvo_consent zelvo_service zelvo_dataclass zelvo_json
                         zelvo_platform Zelvo::ParlenRpc)

zelvo_add_fuzzer(wire_fuzz SOURCES wire_fuzz.cpp LIBS parlen_wire)
zelvo_add_fuzzer(reply_fuzz SOURCES reply_fuzz.cpp LIBS ${_zelvo_library_parts} parlen_test_server)
zelvo_add_fuzzer(collect_event_fuzz SOURCES collect_event_fuzz.cpp LIBS ${_zelvo_library_parts})

# The service's command handling. The fuzz build leaves the service out (ZELVO_BUILD_DAEMON
# is off there), so its sources are compiled here on their own when needed.
if(NOT WIN32)
  find_package(SQLite3)
  if(TARGET zelvo_daemon_core)
    set(_zelvo_daemon_core zelvo_daemon_core)
  elseif(SQLite3_FOUND)
    find_package(Threads REQUIRED)
    file(GLOB _zelvo_daemon_sources ${PROJECT_SOURCE_DIR}/daemon/*.cpp)
    list(FILTER _zelvo_daemon_sources EXCLUDE REGEX "(main|_test)\\.cpp$")
    add_library(zelvo_fuzz_daemon_core STATIC ${_zelvo_daemon_sources})
    target_include_directories(zelvo_fuzz_daemon_core PUBLIC ${PROJECT_SOURCE_DIR}
                                                             ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(zelvo_fuzz_daemon_core PUBLIC
      zelvo_dataclass zelvo_json zelvo_platform parlen_wire SQLite::SQLite3 Threads::Threads)
    zelvo_target_defaults(zelvo_fuzz_daemon_core)
    set(_zelvo_daemon_core zelvo_fuzz_daemon_core)
  endif()
  if(_zelvo_daemon_core)
    target_compile_options(${_zelvo_daemon_core} PRIVATE -fsanitize=fuzzer-no-link)
    zelvo_add_fuzzer(service_fuzz SOURCES service_fuzz.cpp
      LIBS ${_zelvo_daemon_core} zelvo_service zelvo_dataclass
           zelvo_json zelvo_platform Zelvo::ParlenRpc)
    zelvo_add_fuzzer(service_frames_fuzz SOURCES service_frames_fuzz.cpp LIBS ${_zelvo_daemon_core})
  endif()
endif()
