// Handles that are not live, given to every function of the C interface as an application
// would (through the shared library): destroyed, destroyed twice, made up, or of the other
// kind. Each call returns GenericError and says why; none crashes, none reads through the
// handle (ASan would see it), and the live handles beside them keep working.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelvo/analytics/zelvo_analytics.h"

namespace {

std::string Str(ZelvoText text) { return std::string(text.data, text.length); }

ZelvoSession* NewSession() {
  ZelvoSession* session = nullptr;
  EXPECT_EQ(
      zelvo_session_create("App", ZELVO_NTS, "1.0", ZELVO_NTS, nullptr, 0, nullptr, 0, &session),
      ZELVO_RESULT_SUCCESS);
  return session;
}

ZelvoDataClass* NewDataClass() {
  const ZelvoFieldInfo field = {"Page", 4, "page", 4, "string(8)", 9, 0, 0};
  const ZelvoDataClassInfo info = {"Page view", 9, "page_view", 9, "1", 1, &field, 1};
  ZelvoDataClass* dataClass = nullptr;
  EXPECT_EQ(zelvo_dataclass_create(&info, &dataClass), ZELVO_RESULT_SUCCESS);
  return dataClass;
}

std::string ThreadFailureMessage() {
  ZelvoFailure failure{};
  EXPECT_EQ(zelvo_last_create_failure(&failure), ZELVO_RESULT_SUCCESS);
  return Str(failure.message);
}

template <typename T>
T* Forge(std::uintptr_t bits) {
  return reinterpret_cast<T*>(bits);
}

// Every function that takes a session, called with `session`.
std::vector<std::pair<const char*, std::function<int32_t(ZelvoSession*)>>> SessionCalls(
    ZelvoDataClass* liveClass) {
  static ZelvoConsent consent;
  static ZelvoDocuments documents;
  static ZelvoSessionInfo info;
  static ZelvoFailure failure;
  static size_t length;
  static const ZelvoPermissions permissions = {0, 1, 2};
  return {
      {"set_start_time", [](ZelvoSession* s) { return zelvo_session_set_start_time(s, 1); }},
      {"set_end_time", [](ZelvoSession* s) { return zelvo_session_set_end_time(s, 1); }},
      {"register_dataclass",
       [=](ZelvoSession* s) { return zelvo_session_register_dataclass(s, liveClass); }},
      {"collect_event",
       [=](ZelvoSession* s) { return zelvo_session_collect_event(s, liveClass, "{}", 2); }},
      {"send_events", [](ZelvoSession* s) { return zelvo_session_send_events(s); }},
      {"get_consent", [](ZelvoSession* s) { return zelvo_session_get_consent(s, &consent); }},
      {"set_consent", [](ZelvoSession* s) { return zelvo_session_set_consent(s, &permissions); }},
      {"get_document_urls",
       [](ZelvoSession* s) { return zelvo_session_get_document_urls(s, &documents); }},
      {"get_queue_length",
       [](ZelvoSession* s) { return zelvo_session_get_queue_length(s, &length); }},
      {"get_info", [](ZelvoSession* s) { return zelvo_session_get_info(s, &info); }},
      {"get_last_failure",
       [](ZelvoSession* s) { return zelvo_session_get_last_failure(s, &failure); }},
      {"destroy", [](ZelvoSession* s) { return zelvo_session_destroy(s); }},
  };
}

// Every function that takes a data class, called with `dataClass` on a live session.
std::vector<std::pair<const char*, std::function<int32_t(ZelvoDataClass*)>>> DataClassCalls(
    ZelvoSession* liveSession) {
  return {
      {"register_dataclass",
       [=](ZelvoDataClass* c) { return zelvo_session_register_dataclass(liveSession, c); }},
      {"collect_event",
       [=](ZelvoDataClass* c) { return zelvo_session_collect_event(liveSession, c, "{}", 2); }},
      {"destroy", [](ZelvoDataClass* c) { return zelvo_dataclass_destroy(c); }},
  };
}

TEST(CHandleTest, SessionHandlesThatAreNotLiveAreRefusedByEveryFunction) {
  ZelvoDataClass* liveClass = NewDataClass();
  ZelvoSession* destroyed = NewSession();
  ASSERT_EQ(zelvo_session_destroy(destroyed), ZELVO_RESULT_SUCCESS);
  // A session made in the slot the destroyed one had does not answer to the old handle.
  ZelvoSession* live = NewSession();
  int onTheStack = 0;
  const std::vector<std::pair<const char*, ZelvoSession*>> kHandles = {
      {"destroyed", destroyed},
      {"forged small number", Forge<ZelvoSession>(0x1)},
      {"forged 0xdeadbeef", Forge<ZelvoSession>(0xdeadbeef)},
      {"forged all ones", Forge<ZelvoSession>(~std::uintptr_t{0})},
      {"forged stack address", reinterpret_cast<ZelvoSession*>(&onTheStack)},
      {"a data class handle", reinterpret_cast<ZelvoSession*>(liveClass)},
  };
  for (const auto& [what, handle] : kHandles) {
    for (const auto& [call, run] : SessionCalls(liveClass)) {
      SCOPED_TRACE(std::string(what) + ", " + call);
      EXPECT_EQ(run(handle), ZELVO_RESULT_GENERIC_ERROR);
      EXPECT_EQ(ThreadFailureMessage(), "not a live session");
    }
  }
  // The live handles beside them work.
  EXPECT_EQ(zelvo_session_collect_event(live, liveClass, "{\"page\":\"a\"}", ZELVO_NTS),
            ZELVO_RESULT_SUCCESS);
  size_t length = 0;
  EXPECT_EQ(zelvo_session_get_queue_length(live, &length), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(zelvo_session_destroy(live), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_session_destroy(live), ZELVO_RESULT_GENERIC_ERROR);  // twice
  EXPECT_EQ(zelvo_dataclass_destroy(liveClass), ZELVO_RESULT_SUCCESS);
}

TEST(CHandleTest, DataClassHandlesThatAreNotLiveAreRefusedByEveryFunction) {
  ZelvoSession* session = NewSession();
  ZelvoDataClass* destroyed = NewDataClass();
  ASSERT_EQ(zelvo_dataclass_destroy(destroyed), ZELVO_RESULT_SUCCESS);
  ZelvoDataClass* live = NewDataClass();
  int onTheStack = 0;
  const std::vector<std::pair<const char*, ZelvoDataClass*>> kHandles = {
      {"destroyed", destroyed},
      {"forged small number", Forge<ZelvoDataClass>(0x2)},
      {"forged 0xdeadbeef", Forge<ZelvoDataClass>(0xdeadbeef)},
      {"forged stack address", reinterpret_cast<ZelvoDataClass*>(&onTheStack)},
      {"a session handle", reinterpret_cast<ZelvoDataClass*>(session)},
  };
  for (const auto& [what, handle] : kHandles) {
    for (const auto& [call, run] : DataClassCalls(session)) {
      SCOPED_TRACE(std::string(what) + ", " + call);
      EXPECT_EQ(run(handle), ZELVO_RESULT_GENERIC_ERROR);
      // Refused on a live session: the session's record says why; destroy has no session.
      ZelvoFailure failure{};
      ASSERT_EQ(zelvo_session_get_last_failure(session, &failure), ZELVO_RESULT_SUCCESS);
      const std::string why =
          std::string(call) == "destroy" ? ThreadFailureMessage() : Str(failure.message);
      EXPECT_EQ(why, "not a live data class");
    }
  }
  EXPECT_EQ(zelvo_session_collect_event(session, live, "{\"page\":\"a\"}", ZELVO_NTS),
            ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_dataclass_destroy(live), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_dataclass_destroy(live), ZELVO_RESULT_GENERIC_ERROR);  // twice
  EXPECT_EQ(zelvo_session_destroy(session), ZELVO_RESULT_SUCCESS);
}

TEST(CHandleTest, DestroyingNullIsHarmless) {
  EXPECT_EQ(zelvo_session_destroy(nullptr), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_dataclass_destroy(nullptr), ZELVO_RESULT_SUCCESS);
}

// Many handles made and released: no old handle comes back to life while its slot is
// reused, and the table keeps serving.
TEST(CHandleTest, ReusedSlotsDoNotReviveOldHandles) {
  std::vector<ZelvoDataClass*> old;
  for (int round = 0; round < 3000; ++round) {
    ZelvoDataClass* c = NewDataClass();
    ASSERT_NE(c, nullptr);
    for (ZelvoDataClass* o : old) ASSERT_NE(o, c) << "a handle was given out twice";
    if (round % 100 == 0) old.push_back(c);
    ASSERT_EQ(zelvo_dataclass_destroy(c), ZELVO_RESULT_SUCCESS);
  }
  for (ZelvoDataClass* o : old) EXPECT_EQ(zelvo_dataclass_destroy(o), ZELVO_RESULT_GENERIC_ERROR);
}

// Structs the library fills: a size below the first layout is refused before anything is
// written; 0 (code written before the size member) and sizeof work.
TEST(CHandleTest, FilledStructsHonourTheirSize) {
  ZelvoSession* session = NewSession();
  ZelvoSessionInfo info{};
  info.size = 3;
  info.session_number = -7;
  EXPECT_EQ(zelvo_session_get_info(session, &info), ZELVO_RESULT_GENERIC_ERROR);
  EXPECT_EQ(info.session_number, -7);
  for (size_t size : {size_t{0}, sizeof(ZelvoSessionInfo)}) {
    SCOPED_TRACE(size);
    info = ZelvoSessionInfo{};
    info.size = size;
    ASSERT_EQ(zelvo_session_get_info(session, &info), ZELVO_RESULT_SUCCESS);
    EXPECT_EQ(Str(info.app_name), "App");
    EXPECT_EQ(info.size, size);
  }
  EXPECT_EQ(zelvo_session_destroy(session), ZELVO_RESULT_SUCCESS);
}

}  // namespace
