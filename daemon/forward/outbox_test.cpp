// The forwarder's pure parts and its outbox; the path through NATS and PostgreSQL is
// tests/fleet.
#include "daemon/forward/outbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "daemon/forward/consent.h"
#include "daemon/forward/message.h"
#include "daemon/policy/policy.h"
#include "daemon/storage/storage.h"
#include "json/json.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

std::wstring W(const char* s) { return Zelvo::Text::DecodeUtf8Replacing(s); }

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
  r.eventTime = "20240131T174502";
  r.storedAt = "2024-01-31T17:45:02Z";
  r.userId = "line\nbreak \"quoted\" \xC3\xA9";
  return r;
}

TEST(ForwardMessageTest, IdsAndHeadersCannotBeForgedByTheTextsTheyCarry) {
  const OutboxRecord r = Sample();
  OutboxRecord later = r;
  later.recordNumber = 9;
  EXPECT_EQ(ForwardMessageId("m1", r, r), "m1:Photo%3AEditor%25:{S-1}:7");
  EXPECT_EQ(ForwardMessageId("m1", r, later), "m1:Photo%3AEditor%25:{S-1}:7-9");
  // An application "a:b" on machine "m" and application "b" on machine "m:a" differ.
  OutboxRecord a = r, b = r;
  a.application = "a:b";
  b.application = "b";
  EXPECT_NE(ForwardMessageId("m", a, a), ForwardMessageId("m:a", b, b));
  EXPECT_EQ(HeaderValue("x\r\nNats-Msg-Id: y"), "x%0D%0ANats-Msg-Id: y");
  EXPECT_EQ(ForwardSubject("zelvo.analytics", "ab.c*d> e"), "zelvo.analytics.ab_c_d__e");
  EXPECT_EQ(ForwardSubject("p", ""), "p._");
  EXPECT_EQ(WithoutPassword("nats://dev:s3cr@t@h:4222"), "nats://dev@h:4222");
  EXPECT_EQ(WithoutPassword("nats://dev:secret@h:4222"), "nats://dev@h:4222");
  EXPECT_EQ(WithoutPassword("nats://h:4222"), "nats://h:4222");
  EXPECT_EQ(WithoutPassword("nats://h:4222/a@b"), "nats://h:4222/a@b");
}

// Records of `sessions` rows (one record each, in order), numbered in their session.
std::vector<OutboxRecord> Records(const std::vector<std::int64_t>& sessions) {
  std::vector<OutboxRecord> out;
  for (const std::int64_t session : sessions) {
    OutboxRecord r = Sample();
    r.id = static_cast<std::int64_t>(out.size()) + 1;
    r.sessionRow = session;
    r.sessionId = "S" + std::to_string(session);
    r.recordNumber =
        out.empty() || out.back().sessionRow != session ? 0 : out.back().recordNumber + 1;
    r.previousRecord = r.recordNumber - 1;
    out.push_back(r);
  }
  return out;
}

// Each message: "first-last" outbox ids, "!" for one set aside.
std::string Shape(const std::vector<ForwardMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += (out.empty() ? "" : " ") + std::to_string(m.firstId) + "-" + std::to_string(m.lastId);
    if (m.setAside) out += "!";
  }
  return out;
}

TEST(ForwardMessageTest, GroupsASessionsRecordsUnderTheLimitTheSameWayFromAnyMessage) {
  const std::size_t one = GroupForwardMessages("m", Records({1}), 1 << 20, false)[0].Size();
  const std::size_t two = GroupForwardMessages("m", Records({1, 1}), 1 << 20, false)[0].Size();
  std::vector<OutboxRecord> big = Records({1, 1, 2, 2});
  big[1].record = "{\"x\":\"" + std::string(4 * one, 'a') + "\"}";
  std::vector<OutboxRecord> many = Records(std::vector<std::int64_t>(kMaxRecordsPerMessage + 2, 5));
  struct Case {
    const char* name;
    std::vector<OutboxRecord> records;
    std::size_t limit;
    bool cut;
    std::string shape;
  } cases[] = {
      {"a message a session", Records({1, 1, 2, 1}), 1 << 20, false, "1-2 3-3 4-4"},
      {"split at the limit", Records({1, 1, 1}), two, false, "1-2 3-3"},
      {"too large alone", big, 2 * one, false, "1-1 2-2! 3-4"},
      {"at most so many records", many, 1 << 20, false,
       "1-" + std::to_string(kMaxRecordsPerMessage) + " " +
           std::to_string(kMaxRecordsPerMessage + 1) + "-" +
           std::to_string(kMaxRecordsPerMessage + 2)},
      {"a cut read leaves its last message", Records({1, 1, 2, 2}), 1 << 20, true, "1-2"},
      {"but never the only one", Records({1, 1}), 1 << 20, true, "1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = GroupForwardMessages("m", c.records, c.limit, c.cut);
    EXPECT_EQ(Shape(messages), c.shape);
    for (const auto& m : messages) {
      if (!m.setAside) {
        EXPECT_LE(m.Size(), c.limit);
      }
      // Published again from this message's first record, the same messages come out (and
      // JetStream drops them by their ids).
      std::vector<OutboxRecord> rest(c.records.begin() + (m.firstId - 1), c.records.end());
      const auto again = GroupForwardMessages("m", rest, c.limit, c.cut);
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again[0].id, m.id);
      EXPECT_EQ(again[0].body, m.body);
    }
  }
}

TEST(ForwardMessageTest, TheReaderGivesBackWhatTheWriterWroteWithEachRecordUnchanged) {
  std::vector<OutboxRecord> records = Records({1, 1, 1, 1});
  const char* kTexts[] = {R"({"c":{"s":"a\u0000b","n":-1.5e3,"t":[true,null]}})",
                          R"({"c":{"s":"\ud800"}})", R"({"c":{"s":"\ud83d\ude00 \\ud800"}})",
                          "{ \"c\" : { } }"};
  for (std::size_t i = 0; i < records.size(); ++i) records[i].record = kTexts[i];
  const auto messages = GroupForwardMessages("m\x01", records, 1 << 20, false);
  ASSERT_EQ(messages.size(), 1u);
  ForwardedMessage read;
  std::string why;
  ASSERT_TRUE(ReadForwardMessage(messages[0].body, &read, &why)) << why;
  EXPECT_EQ(read.session.machine, "m\x01");
  EXPECT_EQ(read.session.application, "Photo:Editor%");
  EXPECT_EQ(read.session.userId, Sample().userId);
  EXPECT_EQ(read.session.sessionId, "S1");
  ASSERT_EQ(read.records.size(), 4u);
  const bool kJsonb[] = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kTexts[i]);
    EXPECT_EQ(read.records[i].record, kTexts[i]);
    EXPECT_EQ(read.records[i].jsonbCanHold, kJsonb[i]);
    EXPECT_EQ(read.records[i].recordNumber, static_cast<std::int64_t>(i));
    EXPECT_EQ(read.records[i].previousRecord, static_cast<std::int64_t>(i) - 1);
    EXPECT_EQ(read.records[i].dataClass, "clicks");
    EXPECT_EQ(read.records[i].storedAt, "2024-01-31T17:45:02Z");
  }
  // The single-record body of earlier services is read as a message of one.
  const std::string earlier =
      R"({"machine":"m","application":"A","app_version":"1","session_id":"S","session_number":1,)"
      R"("user_id":"u","os_version":"o","environment":"e","start_time":"t","data_class":"c",)"
      R"("data_class_version":"1","data_class_name":"C","record_number":3,"previous_record":2,)"
      R"("event_time":"20240131T174502","stored_at":"2024-01-31T17:45:02Z","record":{"c":{}}})";
  ASSERT_TRUE(ReadForwardMessage(earlier, &read, &why)) << why;
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].recordNumber, 3);
  EXPECT_EQ(read.records[0].record, R"({"c":{}})");
}

TEST(ForwardMessageTest, TheReaderRefusesWhatIsNoForwardedMessage) {
  const std::string good = GroupForwardMessages("m", Records({1}), 1 << 20, false)[0].body;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string body = good;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string kBad[] = {
      "",
      "[]",
      good + "x",
      R"({"machine":"m"})",
      with("\"records\":[", "\"records\":[1,"),
      with("\"records\":[{", "\"records\":[],\"x\":[{"),
      with("\"machine\":\"m\"", "\"machine\":\"m\\u0000\""),
      with("\"machine\":\"m\"", "\"machine\":\"\\udc00\""),
      with("\"machine\":\"m\"", "\"machine\":\"\xC3\""),
      with("\"machine\":\"m\"", "\"machine\":\"a\nb\""),
      with("\"record_number\":0", "\"record_number\":-1"),
      with("\"record_number\":0", "\"record_number\":0.5"),
      with("\"stored_at\":\"2024-01-31T17:45:02Z\"", "\"stored_at\":\"yesterday\""),
      with("\"record\":{", "\"record\":[{"),
      with("\"x\":1", "\"x\":01"),
      with("\"x\":1", "\"x\":1-2"),
  };
  for (const std::string& body : kBad) {
    SCOPED_TRACE(body);
    ForwardedMessage read;
    std::string why;
    EXPECT_FALSE(ReadForwardMessage(body, &read, &why));
    EXPECT_FALSE(why.empty());
  }
}

class TempDb {
 public:
  TempDb() {
    char pattern[] = "/tmp/zelvo-forward-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~TempDb() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path() const { return dir_ + "/a.db"; }

 private:
  std::string dir_;
};

// Consent changes go in messages of their own, whose ids no record message can have, grouped
// by count and size the same way from any first change, and read back as written.
TEST(ForwardMessageTest, ConsentChangesGoInMessagesOfTheirOwn) {
  Protocol::ConsentChanges all;
  all.machine = "m1:x";
  all.database = "0a1b";
  all.databaseStartedAt = "2024-01-31T17:00:00Z";
  for (std::int64_t n = 1; n <= 300; ++n) {
    all.changes.push_back(
        {n, "Accepted", "Rejected", "Unknown", "T", "Photo", "2024-01-31T17:45:02Z"});
  }
  const std::vector<ForwardMessage> two = GroupConsentMessages(all, 1 << 20);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].records, Protocol::kMaxConsentChangesPerMessage);
  EXPECT_EQ(two[0].id, "m1%3Ax:consent:0a1b:1:256");
  EXPECT_EQ(two[1].id, "m1%3Ax:consent:0a1b:257:300");
  EXPECT_EQ(std::count(two[1].id.begin(), two[1].id.end(), ':'), 4);
  EXPECT_EQ(two[1].headers[2], (std::pair<std::string, std::string>{kKindHeader, kConsentKind}));
  Protocol::ConsentChanges back;
  std::string why;
  ASSERT_TRUE(Protocol::ReadConsentChanges(two[1].body, &back, &why)) << why;
  EXPECT_EQ(back.changes.size(), 44u);
  EXPECT_EQ(back.changes.front().number, 257);

  // Under a small limit: more messages, each within it; from the second message on, the same
  // messages as when the changes before are gone.
  const std::vector<ForwardMessage> small = GroupConsentMessages(all, 16384);
  ASSERT_GT(small.size(), 2u);
  for (const ForwardMessage& m : small) EXPECT_LE(m.Size(), 16384u);
  Protocol::ConsentChanges rest = all;
  rest.changes.erase(rest.changes.begin(),
                     rest.changes.begin() + static_cast<std::ptrdiff_t>(small[0].records));
  const std::vector<ForwardMessage> again = GroupConsentMessages(rest, 16384);
  ASSERT_EQ(again.size(), small.size() - 1);
  EXPECT_EQ(again[0].id, small[1].id);
  EXPECT_EQ(again[0].body, small[1].body);

  // A change no message can hold is set aside; the ones after it go on.
  Protocol::ConsentChanges huge = all;
  huge.changes.resize(2);
  huge.changes[0].application.assign(20000, 'a');
  const std::vector<ForwardMessage> aside = GroupConsentMessages(huge, 16384);
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_TRUE(aside[0].setAside);
  EXPECT_FALSE(aside[1].setAside);
  EXPECT_EQ(aside[1].firstId, 2);
}

// The consent changes the service keeps are sent in order after their own mark, which moves
// only over what the receiver took; a database made afresh forwards under another name.
TEST(ConsentForwardingTest, SendsTheChangesAfterItsMarkAndMovesItOverWhatWasTaken) {
  TempDb db;
  std::string error;
  auto storage = Storage::Open(db.Path(), L"2024-01-31T17:00:00Z", &error);
  ASSERT_TRUE(storage) << error;
  storage->SetConsent({L"Accepted", L"Rejected", L"Unknown", L"2024-01-31T17:01:00Z", L"Photo"},
                      L"2024-01-31T17:01:00Z");
  auto consent = ConsentForwarding::Open(db.Path(), "m1", &error);
  ASSERT_TRUE(consent) << error;
  ASSERT_TRUE(consent->Due());
  std::vector<Protocol::ConsentChanges> sent;
  SendOutcome outcome;  // kRetry: the receiver is away
  outcome.detail = "away";
  auto send = [&](const Protocol::ConsentChanges& c) {
    sent.push_back(c);
    return outcome;
  };
  consent->Forward(send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(consent->Mark(), 0);
  EXPECT_FALSE(consent->Due()) << "a failure waits its backoff";
  std::this_thread::sleep_for(ConsentForwarding::kPollInterval + std::chrono::milliseconds(50));
  ASSERT_TRUE(consent->Due());
  outcome.kind = SendOutcome::Kind::kDelivered;
  consent->Forward(send);
  ASSERT_EQ(sent.size(), 2u);
  const Protocol::ConsentChanges c = sent.back();
  EXPECT_EQ(c.machine, "m1");
  EXPECT_EQ(c.database.size(), 16u);
  ASSERT_EQ(c.changes.size(), 2u);  // the service's first record, then Photo's change
  EXPECT_EQ(c.changes[0].application, "default");
  EXPECT_EQ(c.changes[1].number, 2);
  EXPECT_EQ(c.changes[1].marketing, "Accepted");
  EXPECT_EQ(c.changes[1].support, "Rejected");
  EXPECT_EQ(c.changes[1].application, "Photo");
  EXPECT_EQ(c.changes[1].changedAt, "2024-01-31T17:01:00Z");
  EXPECT_EQ(consent->Mark(), 2);
  EXPECT_FALSE(consent->Due());

  // The mark is kept; a later change alone is sent next.
  storage->SetConsent({L"Rejected", L"Rejected", L"Rejected", L"T", L"Mail"},
                      L"2024-01-31T17:02:00Z");
  consent = ConsentForwarding::Open(db.Path(), "m1", &error);
  ASSERT_TRUE(consent) << error;
  EXPECT_EQ(consent->Mark(), 2);
  ASSERT_TRUE(Outbox::Open(db.Path(), &error)) << error;
  ForwardStatus status;
  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_TRUE(status.consentForwarded);
  EXPECT_EQ(status.consentOutbox, 1) << "forward status shows the change waiting";
  ASSERT_TRUE(consent->Due());
  consent->Forward(send);
  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_EQ(status.consentOutbox, 0);
  EXPECT_FALSE(status.consentForwardedAt.empty());
  ASSERT_EQ(sent.back().changes.size(), 1u);
  EXPECT_EQ(sent.back().changes[0].number, 3);
  EXPECT_EQ(sent.back().database, c.database);

  // The database made afresh: its changes are numbered from 1 again, under another name.
  consent.reset();
  storage.reset();
  std::remove(db.Path().c_str());
  storage = Storage::Open(db.Path(), L"2024-02-01T00:00:00Z", &error);
  ASSERT_TRUE(storage) << error;
  consent = ConsentForwarding::Open(db.Path(), "m1", &error);
  ASSERT_TRUE(consent) << error;
  ASSERT_TRUE(consent->Due());
  consent->Forward(send);
  EXPECT_EQ(sent.back().changes.at(0).number, 1);
  EXPECT_NE(sent.back().database, c.database);
}

TEST(OutboxTest, ReadsStoredRecordsInOrderWithTheirPredecessorAndKeepsTheMark) {
  TempDb db;
  std::string error;
  auto storage = Storage::Open(db.Path(), L"t0", &error);
  ASSERT_TRUE(storage) << error;
  {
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
  EXPECT_EQ(status.outbox, 2);

  auto outbox = Outbox::Open(db.Path(), &error);
  ASSERT_TRUE(outbox) << error;
  EXPECT_EQ(outbox->Mark(), 0);
  auto records = outbox->After(0, 10, &error);
  ASSERT_EQ(records.size(), 2u) << error;
  EXPECT_EQ(records[0].recordNumber, 0);
  EXPECT_EQ(records[0].previousRecord, -1);
  EXPECT_EQ(records[1].recordNumber, 2);
  EXPECT_EQ(records[1].previousRecord, 0);
  EXPECT_EQ(records[1].application, "App");
  EXPECT_EQ(records[1].record, "{\"b\":{}}");

  ASSERT_TRUE(outbox->SetMark(records[0].id, "t2", &error)) << error;
  ASSERT_TRUE(outbox->SetMark(0, "t3", &error)) << error;  // never backwards
  ASSERT_TRUE(outbox->SetConnection("connected", "nats://127.0.0.1:1", "t2", &error));
  EXPECT_EQ(outbox->Mark(), records[0].id);
  EXPECT_EQ(outbox->After(outbox->Mark(), 10, &error).size(), 1u);

  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_TRUE(status.everForwarded);
  EXPECT_EQ(status.outbox, 1);
  EXPECT_EQ(status.forwardedAt, "t2");
  EXPECT_EQ(status.connection, "connected");
  EXPECT_EQ(status.lastRecordTime, "20240131T174502");
  EXPECT_EQ(status.setAside, 0);

  // What a transport publishes next, and a record set aside: listed once.
  const auto next = outbox->Next("m", outbox->Mark(), 1 << 20, &error);
  ASSERT_EQ(next.size(), 1u) << error;
  EXPECT_EQ(next[0].lastId, records[1].id);
  bool first = false;
  ASSERT_TRUE(outbox->SetAside(next[0], "too large", "t4", &first, &error)) << error;
  EXPECT_TRUE(first);
  ASSERT_TRUE(outbox->SetAside(next[0], "too large", "t5", &first, &error)) << error;
  EXPECT_FALSE(first);
  ASSERT_TRUE(ReadForwardStatus(db.Path(), &status, &error)) << error;
  EXPECT_EQ(status.setAside, 1);
}

TEST(ForwardPolicyTest, ReadsTheSectionAndRefusesWhatNatsWouldRefuse) {
  Policy policy;
  std::string error;
  ASSERT_TRUE(ParsePolicy(W(R"({"forward": {"stream": "FLEET", "subject_prefix": "acme.fleet",
      "credentials": "/etc/zelvo/nats.creds", "replicas": 3, "max_in_flight": 64,
      "max_age_hours": 168, "max_bytes": 1000000, "duplicate_window_seconds": 600,
      "create_stream": true, "max_message_bytes": 65536,
      "token_file": "/etc/zelvo/device.token", "max_request_bytes": 262144,
      "ca_file": "/etc/zelvo/ca.pem"}})"),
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
  EXPECT_TRUE(policy.forward.createStream);
  EXPECT_EQ(policy.forward.maxMessageBytes, 65536u);
  EXPECT_EQ(policy.forward.tokenFile, "/etc/zelvo/device.token");
  EXPECT_EQ(policy.forward.maxRequestBytes, 262144);
  EXPECT_EQ(policy.forward.caFile, "/etc/zelvo/ca.pem");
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
      R"({"forward": {"max_message_bytes": 100}})",
      R"({"forward": {"create_stream": 1}})",
      R"({"forward": {"max_request_bytes": 1000}})",
      R"({"forward": {"token_file": 1}})",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePolicy(W(text), &policy, &error));
    EXPECT_NE(error.find("forward"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
