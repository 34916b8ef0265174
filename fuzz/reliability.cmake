# Fuzz targets of the transport, the exchanges with the service, the event path and the
# service's command handling. Included by fuzz/CMakeLists.txt, which defines zelvo_add_fuzzer.

# Coverage instrumentation for the code under test, not only for the entry points.
foreach(_zelvo_fuzzed zelvo_platform zelvo_protocol zelvo_dataclass zelvo_consent zelvo_connection zelvo_session
                      parlen_wire RpcClient.Native parlen_test_server)
  if(TARGET ${_zelvo_fuzzed})
    target_compile_options(${_zelvo_fuzzed} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endforeach()

# Every part of the library, as analytics_tests links them.
set(_zelvo_library_parts zelvo_session zelvo_consent zelvo_connection zelvo_dataclass zelvo_protocol zelvo_json
                         zelvo_platform Zelvo::ParlenRpc)

zelvo_add_fuzzer(wire_fuzz SOURCES wire_fuzz.cpp LIBS parlen_wire)
zelvo_add_fuzzer(reply_fuzz SOURCES reply_fuzz.cpp LIBS ${_zelvo_library_parts} parlen_test_server)
zelvo_add_fuzzer(collect_event_fuzz SOURCES collect_event_fuzz.cpp LIBS ${_zelvo_library_parts})

# The service's command handling, on the service's own core library (daemon/CMakeLists.txt
# builds it for the fuzz targets as well).
if(TARGET zelvo_daemon_core)
  # The core is the sum of the service's rooms: they are what is compiled for coverage.
  foreach(_zelvo_fuzzed zelvo_daemon_commands zelvo_daemon_engine zelvo_daemon_storage zelvo_daemon_policy
                        zelvo_daemon_store zelvo_daemon_config)
    if(TARGET ${_zelvo_fuzzed})
      target_compile_options(${_zelvo_fuzzed} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  zelvo_add_fuzzer(service_fuzz SOURCES service_fuzz.cpp
    LIBS zelvo_daemon_core zelvo_connection zelvo_dataclass zelvo_protocol zelvo_json zelvo_platform
         Zelvo::ParlenRpc)
  zelvo_add_fuzzer(service_frames_fuzz SOURCES service_frames_fuzz.cpp LIBS zelvo_daemon_core)
endif()
