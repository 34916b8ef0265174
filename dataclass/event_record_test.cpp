#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <cwchar>
#include <string>

#include "dataclass/test_data_class.h"
#include "json/json.h"
#include "platform/clock.h"
#include "protocol/batch.h"
#include "session/session_test_peer.h"

namespace {

namespace Json = Zelvo::Analytics::Json;
using Peer = AnalyticsSessionTestPeer;
using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Analytics::Platform::FixedClock;
using Zelvo::Analytics::Platform::ScopedClockOverride;
using Zelvo::Analytics::Protocol::FormatEventTime;

constexpr std::int64_t kNow = 1706723102;  // 2024-01-31 17:45:02 UTC
constexpr const wchar_t* kNowText = L"20240131T174502";

class EventRecordTest : public ::testing::Test {
 protected:
  FixedClock clock_{kNow};  // UTC as the local zone
  ScopedClockOverride pin_{&clock_};
  AnalyticsSession session_{L"Foo", L"1.0", L"", L""};
};

TEST_F(EventRecordTest, FormatEventTime) {
  EXPECT_EQ(FormatEventTime(kNow), kNowText);
  EXPECT_EQ(FormatEventTime(1), L"19700101T000001");
  EXPECT_EQ(FormatEventTime(951782400), L"20000229T000000");
  EXPECT_EQ(FormatEventTime(0), L"");
  EXPECT_EQ(FormatEventTime(-1), L"");
  // The last second with a four-digit year, and the C runtime's own writing beyond it.
  EXPECT_EQ(FormatEventTime(253402300799), L"99991231T235959");
  std::tm later{};
  if (clock_.ToLocalTime(253402300800, &later)) {
    wchar_t buffer[30];
    const std::size_t n = std::wcsftime(buffer, 30, L"%Y%m%dT%H%M%S", &later);
    EXPECT_EQ(FormatEventTime(253402300800), std::wstring(buffer, n));
  }
}

TEST(EventTimeSystemClockTest, FifteenCharactersOfLocalTime) {
  const std::wstring text = FormatEventTime(kNow);
  ASSERT_EQ(text.size(), 15u) << text;
  EXPECT_EQ(text[8], L'T');
}

TEST_F(EventRecordTest, RecordFilesTheEventUnderTheDataClassId) {
  TestDataClass dataClass(L"N", L"ui.click", L"7");
  Peer::Record(session_).dataClassVersion = L"2";
  EXPECT_EQ(Peer::EventRecord(session_, &dataClass, L"{\"b\":\"x\",\"a\":[1,null],\"n\":1e3}"),
            L"{\"ui.click\":{\"b\":\"x\",\"a\":[1,null],\"n\":1000,\"DT\":\"20240131T174502\","
            L"\"V\":\"2\"}}");
  // "DT" and "V" of the event are replaced where they stand.
  EXPECT_EQ(Peer::EventRecord(session_, &dataClass, L"{\"V\":\"mine\",\"a\":1,\"DT\":5}"),
            L"{\"ui.click\":{\"V\":\"2\",\"a\":1,\"DT\":\"20240131T174502\"}}");
  dataClass.creationTime = 0;
  EXPECT_EQ(Peer::EventRecord(session_, &dataClass, L"{\"a\":1}"),
            L"{\"ui.click\":{\"a\":1,\"DT\":\"\",\"V\":\"2\"}}");
}

TEST_F(EventRecordTest, TheTimeIsTheDataClassObjectsAndTheVersionTheSessionsAtCollection) {
  TestDataClass early(L"N", L"dc", L"1");
  clock_.Set(kNow + 60);
  TestDataClass late(L"N", L"dc", L"9");
  ASSERT_EQ(session_.CollectEvent(&early, L"{\"a\":1}"), Success);
  ASSERT_EQ(session_.CollectEvent(&late, L"{\"a\":2}"), Success);
  Peer::Record(session_).dataClassVersion = L"5";
  ASSERT_EQ(session_.CollectEvent(&early, L"{\"a\":3}"), Success);
  const auto& events = session_.GetQueuedEvents();
  ASSERT_EQ(events.size(), 3u);
  auto it = events.begin();
  EXPECT_EQ(*it++, L"{\"dc\":{\"a\":1,\"DT\":\"20240131T174502\",\"V\":\"\"}}");
  EXPECT_EQ(*it++, L"{\"dc\":{\"a\":2,\"DT\":\"20240131T174602\",\"V\":\"\"}}");
  EXPECT_EQ(*it++, L"{\"dc\":{\"a\":3,\"DT\":\"20240131T174502\",\"V\":\"5\"}}");
}

TEST_F(EventRecordTest, BatchDocument) {
  auto& record = Peer::Record(session_);
  record.dataClassVersion = L"2";
  record.sessionId = L"S-1";
  record.userId = L"U-1";
  record.osVersion = L"Linux 6.1.0.0";
  record.appSessionInitiated = L"never sent";
  Peer::EndTime(session_) = kNow + 5;  // never sent either
  EXPECT_EQ(Peer::BatchDocument(session_),
            L"{\"events\":[{\"appsession\":{\"V\":\"2\",\"DT\":\"20240131T174502\",\"1\":\"Foo\","
            L"\"2\":\"1.0\",\"3\":\"S-1\",\"4\":0,\"5\":\"U-1\",\"6\":\"Linux 6.1.0.0\","
            L"\"7\":\"Production\"},\"data\":[]}]}");

  Peer::Events(session_) = {L"{\"a\":{\"x\":1}}", L"{\"b\":{}}", L"{\"a\":{\"x\":2}}"};
  record.startTime = 0;
  EXPECT_EQ(Peer::BatchDocument(session_),
            L"{\"events\":[{\"appsession\":{\"V\":\"2\",\"DT\":\"\",\"1\":\"Foo\","
            L"\"2\":\"1.0\",\"3\":\"S-1\",\"4\":0,\"5\":\"U-1\",\"6\":\"Linux 6.1.0.0\","
            L"\"7\":\"Production\"},\"data\":[{\"a\":{\"x\":1}},{\"b\":{}},{\"a\":{\"x\":2}}]}]}");
}

// The records are collected from one parse and the batch joins their texts; both must give
// exactly the texts of parsing the event again and of rebuilding the batch document.
TEST_F(EventRecordTest, ShortcutsGiveTheTextsOfTheFullBuild) {
  const wchar_t* kEvents[] = {
      L"{\"a\":1}",
      L"{ \"s\" : \"tab\\tquote\\\"back\\\\slash\\/ctl\\u0001\\u001f\" , \"n\" : -0.0 }",
      L"{\"u\":\"\\u00e9\\u4e2d\\uD83D\\uDE00\",\"lone\":\"\\ud800x\"}",
      L"{\"n\":[1.5e300,-2E-7,123456789012345678,0.1,5e-324]}",
      L"{\"big\":1E400}",
      L"{\"dup\":1,\"dup\":2,\"nested\":{\"a\":[[],{},[{}]],\"b\":null,\"c\":true,\"d\":false}}",
      L"{\"DT\":\"keep?\",\"V\":null}",
      L"{\"x\":1,\"DT\":\"only the time\"}",
      L"{\"V\":[\"only the version\"],\"x\":2}",
      L"{\"d\":1,\"V\":0,\"d\":{\"DT\":1},\"V\":\"last\"}",
  };
  TestDataClass dataClass(L"N", L"id \"quoted\"", L"1");
  Peer::Record(session_).dataClassVersion = L"v\u00e9";
  // Texts that the JSON writer escapes or may write otherwise, in the session object too.
  Peer::Record(session_).appName = L"F\"o\\o/\u00e9";
  Peer::Record(session_).osVersion = L"GNU/Linux 6.1\t";
  for (const wchar_t* text : kEvents) {
    SCOPED_TRACE(text);
    Json::JsonObject probe;
    if (!Json::JsonObject::TryParse(text, &probe)) continue;  // the JSON layer's own choice
    ASSERT_EQ(session_.CollectEvent(&dataClass, text), Success);
    EXPECT_EQ(session_.GetQueuedEvents().back(), Peer::EventRecord(session_, &dataClass, text));
  }
  ASSERT_FALSE(session_.GetQueuedEvents().empty());

  Json::JsonArray data;
  for (const std::wstring& record : session_.GetQueuedEvents()) {
    data.Append(Json::JsonObject::Parse(record));
  }
  const auto& s = session_.GetAppSession();
  Json::JsonObject appsession;
  appsession.SetNamedValue(L"V", Json::JsonValue::CreateStringValue(s.dataClassVersion));
  appsession.SetNamedValue(L"DT", Json::JsonValue::CreateStringValue(FormatEventTime(s.startTime)));
  appsession.SetNamedValue(L"1", Json::JsonValue::CreateStringValue(s.appName));
  appsession.SetNamedValue(L"2", Json::JsonValue::CreateStringValue(s.appVersion));
  appsession.SetNamedValue(L"3", Json::JsonValue::CreateStringValue(s.sessionId));
  appsession.SetNamedValue(L"4", Json::JsonValue::CreateNumberValue(s.sessionNumber));
  appsession.SetNamedValue(L"5", Json::JsonValue::CreateStringValue(s.userId));
  appsession.SetNamedValue(L"6", Json::JsonValue::CreateStringValue(s.osVersion));
  appsession.SetNamedValue(L"7", Json::JsonValue::CreateStringValue(s.environment));
  Json::JsonObject entry;
  entry.SetNamedValue(L"appsession", std::move(appsession));
  entry.SetNamedValue(L"data", std::move(data));
  Json::JsonArray eventsArray;
  eventsArray.Append(std::move(entry));
  Json::JsonObject root;
  root.SetNamedValue(L"events", std::move(eventsArray));
  EXPECT_EQ(Peer::BatchDocument(session_), root.Stringify());
}

// A data class whose GetFields() collects an event itself, on the same thread, while the
// outer event's parse is still being read: each gets its own document and record.
class CollectingDataClass : public TestDataClass {
 public:
  CollectingDataClass(AnalyticsSession* session, TestDataClass* inner)
      : TestDataClass(L"Outer", L"outer", L"1",
                      {Zelvo::Analytics::DataClass::Field(L"s", L"string(10)", L"true")}),
        session_(session),
        inner_(inner) {}
  std::list<Zelvo::Analytics::DataClass::DataClassFieldInfo> GetFields() const override {
    session_->CollectEvent(inner_, L"{\"inner\":\"a longer text than the outer one's\"}");
    return TestDataClass::GetFields();
  }

 private:
  AnalyticsSession* session_;
  TestDataClass* inner_;
};

TEST_F(EventRecordTest, AnEventCollectedInsideGetFieldsKeepsBothRecords) {
  TestDataClass inner(L"Inner", L"inner", L"1");
  CollectingDataClass outer(&session_, &inner);
  ASSERT_EQ(session_.CollectEvent(&outer, L"{\"s\":\"short\",\"n\":[1,2]}"), Success);
  ASSERT_EQ(session_.GetQueuedEvents().size(), 2u);
  EXPECT_EQ(
      session_.GetQueuedEvents().front(),
      Peer::EventRecord(session_, &inner, L"{\"inner\":\"a longer text than the outer one's\"}"));
  EXPECT_EQ(session_.GetQueuedEvents().back(),
            Peer::EventRecord(session_, &outer, L"{\"s\":\"short\",\"n\":[1,2]}"));
}

}  // namespace
