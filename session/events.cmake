# The event operations of AnalyticsSession (RegisterDataClass, CollectEvent, SendEvents).
target_sources(zelvo_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session_events.cpp)
zelvo_add_library_tests(session_events_test.cpp)
