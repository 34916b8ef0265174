/*
 * Tests the parts a dashboard view is made of: JSON output, the choice of chart steps, the parsing
 * of times, the queries of DeviceData and the access token. The first groups call plain functions
 * with tables of cases. The database tests write through the service's storage, close it and
 * compare the JSON text that DeviceData returns. The last test starts a real server on the
 * loopback address and sends it requests.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "daemon/storage/storage.h"
#include "dashboard/device_data.h"
#include "dashboard/json_writer.h"
#include "http/server.h"
#include "http/view_access.h"

namespace Zelvo {
namespace Dashboard {
namespace {

TEST(JsonStringTest, EveryTextComesOutAsInertJson) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The case with a null is joined from pieces, since a literal converted to std::string would end
  // at its first null: 9 bytes, then one null, then 0x7f.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<script>alert(1)</script>", "\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
      {"a\"b\\c&", "\"a\\\"b\\\\c\\u0026\""},
      {std::string("bell\x07 nul", 9) + std::string(1, '\0') + "\x7f",
       "\"bell\\u0007 nul\\u0000\\u007f\""},
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\\u2028\""},     // é stays, LINE SEPARATOR escaped
      {"bad \xff\xc3 end", "\"bad \\ufffd\\ufffd end\""},  // ill-formed bytes replaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    EXPECT_FALSE(AppendJsonString(c.text, &out));
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, CutsLongTextsAtACharacterAndSaysSo) {
  JsonWriter json;
  json.BeginObject().Key("record").Text("ab\xc3\xa9z", 3).Key("n").Number(-4).EndObject();
  // "é" starts at byte 2 and ends past the bound of 3: it is kept whole, then the text is cut.
  EXPECT_EQ(json.Document(), "{\"record\":\"ab\xc3\xa9\",\"record_cut\":true,\"n\":-4}");
  JsonWriter list;
  // The writer places the commas itself: none after the opening bracket, one before each later
  // value, also after a nested object.
  list.BeginArray().Number(1).BeginObject().EndObject().String("x").Null().EndArray();
  EXPECT_EQ(list.Document(), "[1,{},\"x\",null]");
}

TEST(BucketSecondsTest, AStepOfTheLadderWithinTheBoundOfPoints) {
  struct Case {
    std::int64_t span;
    std::int64_t step;
  };
  const std::int64_t day = 86400;
  // 1000 minutes make exactly 1000 steps of 60 seconds; one second more would need 1001, so the
  // step rises to 300. In the same way 1000 days fit steps of a day and 1001 days need steps of
  // two.
  const Case cases[] = {
      {0, 60},        {3600, 60},       {1000 * 60, 60},   {1000 * 60 + 1, 300},
      {7 * day, 900}, {30 * day, 3600}, {1000 * day, day}, {1001 * day, 2 * day},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const std::int64_t step = BucketSeconds(1000, 1000 + c.span);
    EXPECT_EQ(step, c.step);
    // The division rounds up, as a partly filled step is a point too: 60001 seconds in steps of
    // 300 give 201.
    EXPECT_LE((c.span + step - 1) / step, kMaxBuckets);
  }
}

TEST(UtcSecondsTest, ReadsTheServicesTimesAndNothingElse) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // -1: refused
  };
  // 29 February 2024 and 1 March 2000 cover the leap days, the latter in a century year that has
  // one. A missing Z at the end is accepted, whereas a month 13, a blank for the T, a short text
  // and a letter among the digits are refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},          {"2027-01-01T00:00:00Z", 1798761600},
      {"2024-02-29T12:34:56Z", 1709210096}, {"2000-03-01T00:00:00Z", 951868800},
      {"1999-12-31T23:59:59", 946684799},   {"2024-13-01T00:00:00Z", -1},
      {"2024-01-01 00:00:00Z", -1},         {"2024-01-01T00:00:0", -1},
      {"2024-01-0xT00:00:00Z", -1},         {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::int64_t> seconds = UtcSeconds(c.text);
    // A refused text becomes -1 for the comparison, so the table cannot hold a time one second
    // before 1970 as a valid case.
    EXPECT_EQ(seconds.value_or(-1), c.seconds);
  }
}

// A database made by the service's storage, in a directory of its own; closed by a test
// before the view reads it.
class DeviceDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvo-dashboard-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path = dir_ + "/a.db";
    std::string error;
    storage = Analytics::Daemon::Storage::Open(path, kStamp, &error);
    ASSERT_TRUE(storage) << error;
  }
  void TearDown() override {
    // The storage lets go of its files before the directory is removed.
    storage.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  static constexpr const wchar_t* kStamp = L"2027-01-01T00:00:00Z";
  std::string path;
  std::unique_ptr<Analytics::Daemon::Storage> storage;

 private:
  std::string dir_;
};

// A database the service has not yet brought to this schema has no consent history and no
// recorded limits: the overview says so (null) rather than failing.
TEST_F(DeviceDataTest, AnOlderSchemaHasNoHistoryAndNoLimits) {
  storage.reset();
  const std::string current = DeviceData(path).Overview();
  // A new database already has one entry in its consent history, so the total is 1 before anything
  // has been changed.
  EXPECT_NE(current.find("\"consent_history\":{\"total\":1,\"changes\":[{\"marketing\""),
            std::string::npos)
      << current;
  EXPECT_NE(current.find("\"service\":null"), std::string::npos) << current;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Dropping the two tables leaves the rest of the database as the storage made it, so only their
  // absence can cause the nulls below.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE consent_history; DROP TABLE settings", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string older = DeviceData(path).Overview();
  EXPECT_NE(older.find("\"consent_history\":null"), std::string::npos) << older;
  EXPECT_NE(older.find("\"settings\":null"), std::string::npos) << older;
}

// The chart's series: one per application and data class (its versions together), counted
// into whole steps of the span asked for; a class without records in it has none.
TEST_F(DeviceDataTest, SeriesCountTheRecordsOfEachClassInWholeSteps) {
  const auto addClass = [&](std::int64_t app, const wchar_t* id, const wchar_t* version) {
    Analytics::Daemon::RegisteredDataClass dc;
    dc.classId = id;
    dc.version = version;
    dc.name = id;
    return storage->InsertDataClass(app, dc, kStamp);
  };
  const std::int64_t a = storage->ApplicationId(L"A", kStamp);
  const std::int64_t b = storage->ApplicationId(L"B", kStamp);
  // Two versions of one class: their records must end up in a single series.
  const std::int64_t c1 = addClass(a, L"c", L"1"), c2 = addClass(a, L"c", L"2");
  const std::int64_t d = addClass(b, L"d", L"1"), e = addClass(b, L"e", L"1");
  Analytics::Daemon::SessionFacts facts;
  facts.sessionId = L"S";
  // All events go into this one session of application A, also those of B's classes. The expected
  // series still name B, so the application has to come from the data class and not from the
  // session.
  const std::int64_t session = storage->InsertSession(a, facts, kStamp);
  // 1800000000 is 2027-01-15T08:00:00Z.
  const struct {
    std::int64_t dataClass;
    const wchar_t* receivedAt;
  } events[] = {{c1, L"2027-01-15T08:00:10Z"},
                {c2, L"2027-01-15T08:01:10Z"},
                {d, L"2027-01-15T08:02:05Z"},
                {c1, L"2027-01-15T08:10:00Z"},
                {e, L"2027-01-15T07:59:10Z"}};
  // Counts up through the events, giving each its own position in the shared session.
  std::int64_t position = 0;
  for (const auto& event : events) {
    storage->InsertEvent(session, position++, event.dataClass, L"20270115T080000", L"{}",
                         event.receivedAt);
  }
  storage.reset();
  SeriesQuery query;
  query.from = 1800000030;  // taken down to a whole step
  query.to = 1800000570;
  // Relative to 1800000000 the records lie at 10, 70, 125, 600 and -50 seconds. The first three
  // fall into steps 0, 1 and 2; 600 is past the end at 570 and -50 is before the start, which
  // leaves class e without a series. The 570 seconds need ten steps, the last one being partial.
  EXPECT_EQ(DeviceData(path).Series(query),
            "{\"from\":1800000000,\"to\":1800000570,\"step\":60,\"x\":[1800000000,1800000060,"
            "1800000120,1800000180,1800000240,1800000300,1800000360,1800000420,1800000480,"
            "1800000540],\"series\":[{\"application\":\"A\",\"data_class\":\"c\",\"counts\":"
            "[1,1,0,0,0,0,0,0,0,0]},{\"application\":\"B\",\"data_class\":\"d\",\"counts\":"
            "[0,0,1,0,0,0,0,0,0,0]}],\"series_cut\":false}");
  // No span asked for: that of the records stored, the last one's second included.
  const std::string stored = DeviceData(path).Series(SeriesQuery());
  // The earliest record, at 1799999950, is taken down to the step at 1799999940. The latest is at
  // 1800000600, and the end is one more because it is exclusive. rfind with position 0 tests for a
  // prefix.
  EXPECT_EQ(stored.rfind("{\"from\":1799999940,\"to\":1800000601,\"step\":60,", 0), 0u) << stored;
}

TEST(ViewAccessTest, EveryRequestNeedsTheTokenAndEveryAnswerTheHeaders) {
  Http::Server server;
  const std::string token = Http::NewViewToken();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, Http::NewViewToken());
  Http::RequireViewToken(server.Raw(), token);
  server.Raw().Get("/api/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  std::string why;
  // Port 0 lets the system pick a free port, which Port() reports once the server has started.
  ASSERT_TRUE(server.Start({"127.0.0.1", 0}, &why)) << why;
  httplib::Client client("127.0.0.1", server.Port());
  struct Case {
    std::string path;
    int status;
  };
  // The wrong tokens are one character short or one too long, so a match of only a part must not
  // pass. An unknown path gives 403 without the token and 404 with it: the token is checked before
  // the route is looked up.
  const Case cases[] = {
      {"/api/x?token=" + token, 200},
      {"/api/x", 403},
      {"/api/x?token=", 403},
      {"/api/x?token=" + token.substr(1), 403},
      {"/api/x?token=" + token + "0", 403},
      {"/missing", 403},
      {"/missing?token=" + token, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path.c_str());
    // The result is empty when no answer arrived, and the lines below dereference it.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Compared for each case, so the refusals and the 404 must carry the headers as well.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), Http::kViewContentSecurityPolicy);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the one before the port.
  EXPECT_EQ(Http::ViewUrl("::1", 80, "ab"), "http://[::1]:80/?token=ab");
}

}  // namespace
}  // namespace Dashboard
}  // namespace Zelvo
