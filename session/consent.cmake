# The consent operations of AnalyticsSession and their tests through the test server.
target_sources(zelvo_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session_consent.cpp)
zelvo_add_library_tests(${CMAKE_CURRENT_LIST_DIR}/session_consent_test.cpp)
