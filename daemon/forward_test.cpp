// The forwarder's pure parts and its outbox; the path through NATS and PostgreSQL is
// tests/fleet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "daemon/forward_message.h"
#include "daemon/forward_outbox.h"
#include "daemon/policy.h"
#include "daemon/storage.h"
#include "json/json.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

std::wstring W(const char* s) { return Zelvo::Parlen::Wire::FromUtf8(s); }

// The texts carry what the encoders must handle: a colon and a percent sign in the application,
// and a line break, quotes and a two-byte UTF-8 character in the user id. The gap between records
// 5 and 7 keeps the two numbers distinguishable in the body.
OutboxRecord Sample() {
  OutboxRecord r;
  r.application = "Photo:Editor%";
  r.sessionId = "{S-1}";
  r.recordNumber = 7;
  r.previousRecord = 5;
  r.dataClass = "clicks";
  r.dataClassVersion = "2";
  r.eventTime = "20240131T174502";
  r.record = R"({"clicks":{"x":1,"DT":"20240131T174502","V":"2"}})";
  r.storedAt = "2024-01-31T17:45:02Z";
  r.userId = "line\nbreak \"quoted\" \xC3\xA9";
  return r;
}

TEST(ForwardMessageTest, IdsAndHeadersCannotBeForgedByTheTextsTheyCarry) {
  const OutboxRecord r = Sample();
  EXPECT_EQ(ForwardMessageId("m1", r), "m1:Photo%3AEditor%25:{S-1}:7");
  // An application "a:b" on machine "m" and application "b" on machine "m:a" differ.
  OutboxRecord a = r, b = r;
  // Joined without encoding, both ids would read "m:a:b:{S-1}:7". Encoded, they are
  // "m:a%3Ab:{S-1}:7" and "m%3Aa:b:{S-1}:7".
  a.application = "a:b";
  b.application = "b";
  EXPECT_NE(ForwardMessageId("m", a), ForwardMessageId("m:a", b));
  // The line break is encoded but the colon stays, since only ids use it as a separator.
  EXPECT_EQ(HeaderValue("x\r\nNats-Msg-Id: y"), "x%0D%0ANats-Msg-Id: y");
  // The dots of the prefix survive because only the machine id is cleaned. The ">" and the space
  // after it each become "_", hence the double underscore.
  EXPECT_EQ(ForwardSubject("zelvo.analytics", "ab.c*d> e"), "zelvo.analytics.ab_c_d__e");
  EXPECT_EQ(ForwardSubject("p", ""), "p._");
}

TEST(ForwardMessageTest, TheBodyIsOneJsonObjectWithTheRecordInside) {
  const OutboxRecord r = Sample();
  Json::JsonObject body;
  ASSERT_TRUE(Json::JsonObject::TryParse(W(ForwardMessageBody("m1", r).c_str()), &body));
  EXPECT_EQ(body.GetNamedString(L"machine"), L"m1");
  EXPECT_EQ(body.GetNamedString(L"application"), L"Photo:Editor%");
  // The line break, quotes and accented letter must come back unchanged after the escaping and the
  // conversions between UTF-8 and wide text.
  EXPECT_EQ(body.GetNamedString(L"user_id"), W(r.userId.c_str()));
  EXPECT_EQ(body.GetNamedNumber(L"record_number"), 7);
  EXPECT_EQ(body.GetNamedNumber(L"previous_record"), 5);
  // Reading the record as an object shows that it was embedded as JSON and not as a quoted string.
  EXPECT_EQ(body.GetNamedObject(L"record").GetNamedObject(L"clicks").GetNamedNumber(L"x"), 1);
}

// Gives a test its own directory, removed with everything in it. Declare it before whatever opens
// the database, so that it is destroyed last.
class TempDb {
 public:
  TempDb() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/zelvo-forward-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~TempDb() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path() const { return dir_ + "/a.db"; }

 private:
  std::string dir_;
};

// Storage writes the rows, then the outbox and the status reader open the same database by path,
// so this checks that the three agree on what is stored and what is still to be forwarded.
TEST(OutboxTest, ReadsStoredRecordsInOrderWithTheirPredecessorAndKeepsTheMark) {
  TempDb db;
  std::string error;
  auto storage = Storage::Open(db.Path(), L"t0", &error);
  ASSERT_TRUE(storage) << error;
  {
    // Both events are inserted under one savepoint, released before the reads below.
    Storage::Savepoint unit(storage.get());
    const std::int64_t app = storage->ApplicationId(L"App", L"t1");
    RegisteredDataClass dc;
    dc.classId = L"clicks";
    dc.version = L"1";
    const std::int64_t cls = storage->InsertDataClass(app, dc, L"t1");
    SessionFacts facts;
    facts.sessionId = L"S1";
    const std::int64_t s = storage->InsertSession(app, facts, L"t1");
    // Position 1 was held back for want of consent: 2 follows 0.
    storage->InsertEvent(s, 0, cls, L"20240131T174502", L"{\"a\":{}}", L"t1");
    storage->InsertEvent(s, 2, cls, L"20240131T174503", L"{\"b\":{}}", L"t1");
    unit.Release();
  }
  ForwardStatus status;
  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_FALSE(status.everForwarded);
  // With no mark set yet, both stored records count as waiting.
  EXPECT_EQ(status.outbox, 2);

  auto outbox = Outbox::Open(db.Path(), &error);
  ASSERT_TRUE(outbox) << error;
  EXPECT_EQ(outbox->Mark(), 0);
  auto records = outbox->After(0, 10, &error);
  ASSERT_EQ(records.size(), 2u) << error;
  EXPECT_EQ(records[0].recordNumber, 0);
  // The first record of a session has no predecessor, which -1 expresses because 0 is a valid
  // position.
  EXPECT_EQ(records[0].previousRecord, -1);
  EXPECT_EQ(records[1].recordNumber, 2);
  // The predecessor is the nearest stored position, 0, and not the record number less one.
  EXPECT_EQ(records[1].previousRecord, 0);
  EXPECT_EQ(records[1].application, "App");
  EXPECT_EQ(records[1].record, "{\"b\":{}}");

  ASSERT_TRUE(outbox->SetMark(records[0].id, "t2", &error)) << error;
  ASSERT_TRUE(outbox->SetMark(0, "t3", &error)) << error;  // never backwards
  ASSERT_TRUE(outbox->SetConnection("connected", "nats://127.0.0.1:1", "t2", &error));
  EXPECT_EQ(outbox->Mark(), records[0].id);
  // The mark itself is excluded, so only the second record remains.
  EXPECT_EQ(outbox->After(outbox->Mark(), 10, &error).size(), 1u);

  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_TRUE(status.everForwarded);
  EXPECT_EQ(status.outbox, 1);
  // The refused step back to 0 must leave the time alone too, so this stays "t2" and not "t3".
  EXPECT_EQ(status.forwardedAt, "t2");
  EXPECT_EQ(status.connection, "connected");
  // This is the event time of the record at the mark, not that of the newest one stored, which
  // ends in 503.
  EXPECT_EQ(status.lastRecordTime, "20240131T174502");
}

// One full section is read back member by member, then a list of faulty ones must each be refused.
TEST(ForwardPolicyTest, ReadsTheSectionAndRefusesWhatNatsWouldRefuse) {
  Policy policy;
  std::string error;
  ASSERT_TRUE(ParsePolicy(W(R"({"forward": {"stream": "FLEET", "subject_prefix": "acme.fleet",
      "credentials": "/etc/zelvo/nats.creds", "replicas": 3, "max_in_flight": 64,
      "max_age_hours": 168, "max_bytes": 1000000, "duplicate_window_seconds": 600,
      "token_file": "/etc/zelvo/device.token", "max_request_bytes": 262144}})"),
                          &policy, &error))
      << error;
  EXPECT_EQ(policy.forward.stream, "FLEET");
  EXPECT_EQ(policy.forward.subjectPrefix, "acme.fleet");
  EXPECT_EQ(policy.forward.credentials, "/etc/zelvo/nats.creds");
  EXPECT_EQ(policy.forward.replicas, 3);
  EXPECT_EQ(policy.forward.maxInFlight, 64);
  EXPECT_EQ(policy.forward.maxAgeHours, 168);
  EXPECT_EQ(policy.forward.maxBytes, 1000000);
  EXPECT_EQ(policy.forward.duplicateWindowSeconds, 600);
  EXPECT_EQ(policy.forward.tokenFile, "/etc/zelvo/device.token");
  EXPECT_EQ(policy.forward.maxRequestBytes, 262144);
  // Each text breaks one rule: a wrong type, a dot in the stream name, a wildcard or empty token
  // in the prefix, a number out of range, or a member the section does not have.
  constexpr const char* kBad[] = {
      R"({"forward": []})",
      R"({"forward": {"stream": "a.b"}})",
      R"({"forward": {"subject_prefix": "a.>"}})",
      R"({"forward": {"subject_prefix": "a..b"}})",
      R"({"forward": {"replicas": 0}})",
      R"({"forward": {"max_in_flight": 0}})",
      R"({"forward": {"url": "nats://x"}})",
      R"({"forward": {"max_age_hours": -1}})",
      R"({"forward": {"duplicate_window_seconds": 1e12}})",
      R"({"forward": {"max_request_bytes": 1000}})",
      R"({"forward": {"token_file": 1}})",
  };
  for (const char* text : kBad) {
    // The loop runs the same two checks for each text, so the trace is what tells which one
    // failed.
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePolicy(W(text), &policy, &error));
    // The message has to mention the section, so that a refused policy can be traced to it.
    EXPECT_NE(error.find("forward"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
