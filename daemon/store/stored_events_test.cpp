/*
 * Checks the read-only queries against a real database that the service's own storage writes for
 * each test in a temporary directory. The fixture's small set of events is laid out so that each
 * filter, and each count of the summary, gives a result that differs from its neighbours. The
 * tests then open the same path through StoredEvents and compare ids, whole records, summary rows
 * and the behaviour on an absent or empty file.
 */
#include "daemon/store/stored_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/storage/storage.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// A database written by the service's storage: two applications, three data-class versions
// and five events, ids 1 to 5 in the order of the table below.
class StoredEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvo-stored-events-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why pattern is a writable array and
    // not a pointer to a literal.
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/a.db";
    std::string error;
    // The storage is a local variable, destroyed when SetUp returns, so the tests read a database
    // that the fixture no longer holds open.
    std::unique_ptr<Storage> storage = Storage::Open(path_, L"2024-01-01T00:00:00Z", &error);
    ASSERT_TRUE(storage) << error;
    const std::int64_t app = storage->ApplicationId(L"App", kStamp);
    const std::int64_t other = storage->ApplicationId(L"Other \u00e9", kStamp);
    const std::int64_t clicks1 = AddClass(storage.get(), app, L"clicks", L"1", 2);
    const std::int64_t clicks2 = AddClass(storage.get(), app, L"clicks", L"2", 1);
    const std::int64_t views = AddClass(storage.get(), other, L"views", L"1", 0);
    // This version gets fields but no events, so the summary has a row that only an outer join can
    // produce.
    AddClass(storage.get(), app, L"unused", L"1", 3);
    const std::int64_t s1 = AddSession(storage.get(), app, L"S1");
    const std::int64_t s2 = AddSession(storage.get(), app, L"S2");
    const std::int64_t s3 = AddSession(storage.get(), other, L"S3");
    // S1 mixes both versions of clicks, while version 1 is spread over S1 and S2. Filtering by
    // class, by session and counting distinct sessions therefore each give a different answer.
    storage->InsertEvent(s1, 0, clicks1, L"20240131T000001", L"{\"clicks\":{\"x\":1}}", kStamp);
    storage->InsertEvent(s1, 1, clicks2, L"20240131T000002", L"{\"clicks\":{\"x\":2}}", kStamp);
    storage->InsertEvent(s2, 0, clicks1, L"20240131T000003", L"{\"clicks\":{\"x\":3}}", kStamp);
    storage->InsertEvent(s3, 0, views, L"20240131T000004", L"{\"views\":{\"p\":\"\u00e9\"}}",
                         kStamp);
    storage->InsertEvent(s3, 1, views, L"20240131T000005", L"{\"views\":{}}", kStamp);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static std::int64_t AddClass(Storage* storage, std::int64_t app, const wchar_t* id,
                               const wchar_t* version, int fields) {
    RegisteredDataClass dc;
    dc.classId = id;
    dc.version = version;
    dc.name = id;
    // The fields are named f0, f1 and so on; only their number matters to the tests, as the
    // summary counts them.
    for (int i = 0; i < fields; ++i) {
      DataClass::DataClassFieldInfo f;
      f.id = L"f" + std::to_wstring(i);
      f.name = f.id;
      f.type = L"integer";
      f.nullable = L"true";
      dc.fields.push_back(f);
    }
    return storage->InsertDataClass(app, dc, kStamp);
  }
  static std::int64_t AddSession(Storage* storage, std::int64_t app, const wchar_t* id) {
    SessionFacts facts;
    facts.sessionId = id;
    return storage->InsertSession(app, facts, kStamp);
  }

  // The ids of the events that filter reads, in the order read.
  std::vector<std::int64_t> Ids(const EventFilter& filter) {
    std::string error;
    auto db = StoredEvents::Open(path_, &error);
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns a vector,
    // so the failure is recorded here and the null pointer is handled below.
    EXPECT_TRUE(db) << error;
    std::vector<std::int64_t> ids;
    if (!db) return ids;
    for (const StoredEvent& e : db->Events(filter)) ids.push_back(e.id);
    return ids;
  }

  static constexpr const wchar_t* kStamp = L"2024-01-31T17:45:02Z";
  std::string dir_;
  std::string path_;
};

TEST_F(StoredEventsTest, FiltersAndLimitsKeepTheOldestFirst) {
  using IdList = std::vector<std::int64_t>;
  struct Case {
    const char* what;
    // The braces in the table fill the members in their order of declaration: application, data
    // class, session, limit, afterId.
    EventFilter filter;
    IdList ids;
  };
  const std::nullopt_t none = std::nullopt;
  // With all filters set, S1 holds events 1 and 2, both clicks of App, and the limit of 1 keeps
  // the later one, 2. App with views matches nothing because views belongs to the other
  // application: the filters are combined with AND.
  const Case kCases[] = {
      {"everything", {}, {1, 2, 3, 4, 5}},
      {"the last two", {none, none, none, 2, none}, {4, 5}},
      {"a limit above the count", {none, none, none, 50, none}, {1, 2, 3, 4, 5}},
      {"one application", {"App", none, none, none, none}, {1, 2, 3}},
      {"a name in UTF-8", {"Other \xc3\xa9", none, none, none, none}, {4, 5}},
      {"one data class, every version", {none, "clicks", none, none, none}, {1, 2, 3}},
      {"one session", {none, none, "S1", none, none}, {1, 2}},
      {"all filters and a limit", {"App", "clicks", "S1", 1, none}, {2}},
      {"nothing matches", {"App", "views", none, none, none}, {}},
      // What --follow asks for: the events after the last one shown.
      {"after an id", {none, none, none, none, 3}, {4, 5}},
      {"after the newest", {none, none, none, none, 5}, {}},
      // Filters are values, never SQL.
      {"a quote in a filter", {"App' OR '1'='1", none, none, none, none}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ids(c.filter), c.ids);
  }
}

TEST_F(StoredEventsTest, AnEventCarriesItsApplicationSessionAndDataClass) {
  std::string error;
  auto db = StoredEvents::Open(path_, &error);
  ASSERT_TRUE(db) << error;
  EXPECT_EQ(db->SchemaVersion(), kSchemaVersion);
  EventFilter filter;
  // S3 owns the events with ids 4 and 5, so the position, which starts again at 0 in each session,
  // is seen to differ from the id.
  filter.sessionId = "S3";
  const std::vector<StoredEvent> events = db->Events(filter);
  ASSERT_EQ(events.size(), 2u);
  const StoredEvent& e = events[0];
  EXPECT_EQ(e.id, 4);
  EXPECT_EQ(e.application, "Other \xc3\xa9");
  EXPECT_EQ(e.sessionId, "S3");
  EXPECT_EQ(e.position, 0);
  EXPECT_EQ(e.dataClass, "views");
  EXPECT_EQ(e.dataClassVersion, "1");
  EXPECT_EQ(e.eventTime, "20240131T000004");
  EXPECT_EQ(e.receivedAt, "2024-01-31T17:45:02Z");
  EXPECT_EQ(e.record, "{\"views\":{\"p\":\"\xc3\xa9\"}}");
  EXPECT_EQ(events[1].position, 1);
}

TEST_F(StoredEventsTest, SummaryCountsFieldsEventsAndSessionsPerVersion) {
  std::string error;
  auto db = StoredEvents::Open(path_, &error);
  ASSERT_TRUE(db) << error;
  // Turns the rows into one text, so that a single comparison covers their order as well as each
  // value, and a failure prints the whole table.
  auto text = [](const std::vector<DataClassSummary>& rows) {
    std::string out;
    for (const auto& r : rows) {
      out += r.application + "|" + r.classId + "|" + r.version + "|" + std::to_string(r.fields) +
             "|" + std::to_string(r.events) + "|" + std::to_string(r.sessions) + "\n";
    }
    return out;
  };
  // Version 1 of clicks has events 1 and 3, in S1 and S2: 2 fields, 2 events, 2 sessions. Both
  // events of views are in S3, so it counts 2 events but 1 session.
  EXPECT_EQ(text(db->Summary(std::nullopt)),
            "App|clicks|1|2|2|2\n"
            "App|clicks|2|1|1|1\n"
            "App|unused|1|3|0|0\n"
            "Other \xc3\xa9|views|1|0|2|1\n");
  EXPECT_EQ(text(db->Summary(std::string("Other \xc3\xa9"))), "Other \xc3\xa9|views|1|0|2|1\n");
  // An unknown application is an empty result, not an error.
  EXPECT_EQ(text(db->Summary(std::string("Nobody"))), "");
}

TEST_F(StoredEventsTest, OpensReadOnlyAndNeverCreates) {
  std::string error;
  const std::string absent = dir_ + "/absent.db";
  EXPECT_FALSE(StoredEvents::Open(absent, &error));
  EXPECT_FALSE(error.empty());
  struct stat st;
  // stat must fail: the attempt to open the path has left no file behind.
  EXPECT_NE(::stat(absent.c_str(), &st), 0);

  // A file that is no database of the service has no schema; reading it fails as an error.
  const std::string empty = dir_ + "/empty.db";
  { std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen(empty.c_str(), "w"), std::fclose); }
  // SQLite takes a file of zero bytes for an empty database, so opening succeeds and user_version
  // reads 0. Events then throws while preparing its query, because the view event_list does not
  // exist.
  auto db = StoredEvents::Open(empty, &error);
  ASSERT_TRUE(db) << error;
  EXPECT_EQ(db->SchemaVersion(), 0);
  EXPECT_THROW(db->Events({}), StorageError);
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
