// The forwarded record, both sides: the exact message the writer makes of stored records (a
// change of any byte is a change of what every collector and gateway reads, and of the ids
// that JetStream de-duplicates on), the grouping, and the reader's answer to each body.
#include "protocol/forwarded_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Zelvo::Analytics::Protocol {
namespace {

// Base record for the tests below. The application holds ':' and '%', which message ids encode;
// the user id holds a newline, quotes and a two-byte UTF-8 letter, which test the JSON. id and
// sessionRow keep their defaults here, and Records() sets them.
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

// Two stored records of one session, with texts that need escaping and encoding.
std::vector<OutboxRecord> GoldenRecords() {
  OutboxRecord a;
  a.id = 41;
  a.sessionRow = 3;
  a.application = "Photo:Editor%";
  a.appVersion = "2.1";
  a.sessionId = "{11111111-2222-3333-4444-555555555555}";
  a.sessionNumber = 12;
  a.userId = "line\nbreak \"q\" \xC3\xA9";
  a.osVersion = "281479271677952";
  a.environment = "Production";
  a.startTime = "20240131T174402";
  a.dataClass = "clicks";
  a.dataClassVersion = "2";
  a.dataClassName = "Clicks";
  a.recordNumber = 7;
  a.previousRecord = 5;
  a.eventTime = "20240131T174502";
  a.record = R"({"clicks":{"x":1,"s":"\u00e9\\","DT":"20240131T174502"}})";
  a.storedAt = "2024-01-31T17:45:03Z";
  // The copy keeps the session's members equal, so both records belong in one message; just the
  // members of the record itself change.
  OutboxRecord b = a;
  b.id = 42;
  b.recordNumber = 8;
  b.previousRecord = 7;
  b.eventTime = "20240131T174503";
  b.record = R"({"clicks":{"x":2}})";
  return {a, b};
}

// The exact message, and the reader gives back every member of every record as it was.
TEST(ForwardedRecordGoldenTest, TheMessageOfTwoRecordsAndItsReadingBack) {
  const std::vector<OutboxRecord> records = GoldenRecords();
  // The limit of 1 << 20 is 1,048,576 bytes, far above these two records, so size plays no part in
  // the grouping here.
  const std::vector<ForwardMessage> messages = GroupForwardMessages("m:1", records, 1 << 20, false);
  ASSERT_EQ(messages.size(), 1u);
  const ForwardMessage& m = messages[0];
  // ':' separates the parts of an id, so inside a part it becomes %3A, and '%' becomes %25 to keep
  // the encoding unambiguous. The last part is the range of record numbers, 7-8, and not of outbox
  // ids, 41-42.
  const std::string kId = "m%3A1:Photo%3AEditor%25:{11111111-2222-3333-4444-555555555555}:7-8";
  EXPECT_EQ(m.id, kId);
  // Header values are encoded less than ids: '%' becomes %25 but ':' stays, so the application is
  // "Photo:Editor%25" here and "Photo%3AEditor%25" in the id.
  const ForwardHeaders kHeaders = {{"Nats-Msg-Id", kId},
                                   {"Zelvo-Machine", "m:1"},
                                   {"Zelvo-Application", "Photo:Editor%25"},
                                   {"Zelvo-Records", "2"}};
  EXPECT_EQ(m.headers, kHeaders);
  const std::string kBody =
      R"({"machine":"m:1","application":"Photo:Editor%","app_version":"2.1",)"
      R"("session_id":"{11111111-2222-3333-4444-555555555555}","session_number":12,)"
      "\"user_id\":\"line\\u000Abreak \\\"q\\\" \xC3\xA9\","
      R"("os_version":"281479271677952","environment":"Production",)"
      R"("start_time":"20240131T174402","records":[)"
      R"({"data_class":"clicks","data_class_version":"2","data_class_name":"Clicks",)"
      R"("record_number":7,"previous_record":5,"event_time":"20240131T174502",)"
      R"("stored_at":"2024-01-31T17:45:03Z",)"
      R"("record":{"clicks":{"x":1,"s":"\u00e9\\","DT":"20240131T174502"}}},)"
      R"({"data_class":"clicks","data_class_version":"2","data_class_name":"Clicks",)"
      R"("record_number":8,"previous_record":7,"event_time":"20240131T174503",)"
      R"("stored_at":"2024-01-31T17:45:03Z","record":{"clicks":{"x":2}}}]})";
  EXPECT_EQ(m.body, kBody);
  // The size covers more than the body: 733 bytes of body and 167 of NATS headers. Those are the
  // line "NATS/1.0" with its CRLF (10), four "Name: value" lines with theirs (155) and the closing
  // blank line (2).
  EXPECT_EQ(m.Size(), 900u);
  EXPECT_EQ(m.firstId, 41);
  EXPECT_EQ(m.lastId, 42);
  EXPECT_EQ(m.records, 2u);

  ForwardedMessage read;
  std::string why;
  ASSERT_TRUE(ReadForwardMessage(m.body, &read, &why)) << why;
  const OutboxRecord& first = records[0];
  const ForwardedSession& s = read.session;
  EXPECT_EQ(s.machine, "m:1");
  EXPECT_EQ(s.application, first.application);
  EXPECT_EQ(s.appVersion, first.appVersion);
  EXPECT_EQ(s.sessionId, first.sessionId);
  EXPECT_EQ(s.sessionNumber, first.sessionNumber);
  EXPECT_EQ(s.userId, first.userId);
  EXPECT_EQ(s.osVersion, first.osVersion);
  EXPECT_EQ(s.environment, first.environment);
  EXPECT_EQ(s.startTime, first.startTime);
  // This must stop the test on a mismatch, since the loop indexes read.records by the positions of
  // the stored records.
  ASSERT_EQ(read.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const ForwardedRecord& r = read.records[i];
    EXPECT_EQ(r.dataClass, records[i].dataClass);
    EXPECT_EQ(r.dataClassVersion, records[i].dataClassVersion);
    EXPECT_EQ(r.dataClassName, records[i].dataClassName);
    EXPECT_EQ(r.recordNumber, records[i].recordNumber);
    EXPECT_EQ(r.previousRecord, records[i].previousRecord);
    EXPECT_EQ(r.eventTime, records[i].eventTime);
    EXPECT_EQ(r.storedAt, records[i].storedAt);
    EXPECT_EQ(r.record, records[i].record);
    EXPECT_TRUE(r.jsonbCanHold);
  }
}

TEST(ForwardMessageTest, IdsAndHeadersCannotBeForgedByTheTextsTheyCarry) {
  const OutboxRecord r = Sample();
  OutboxRecord later = r;
  later.recordNumber = 9;
  // A message of one record ends in its single number, without a range.
  EXPECT_EQ(ForwardMessageId("m1", r, r), "m1:Photo%3AEditor%25:{S-1}:7");
  EXPECT_EQ(ForwardMessageId("m1", r, later), "m1:Photo%3AEditor%25:{S-1}:7-9");
  // An application "a:b" on machine "m" and application "b" on machine "m:a" differ.
  OutboxRecord a = r, b = r;
  a.application = "a:b";
  b.application = "b";
  // Left unencoded, both ids would begin "m:a:b:" and JetStream would drop one message as a
  // duplicate of the other. Encoded, they begin "m:a%3Ab:" and "m%3Aa:b:".
  EXPECT_NE(ForwardMessageId("m", a, a), ForwardMessageId("m:a", b, b));
  // A bare CR LF would end the header line and let the rest of the text pass as a header of its
  // own. The ':' can stay, as it has no special meaning inside a value.
  EXPECT_EQ(HeaderValue("x\r\nNats-Msg-Id: y"), "x%0D%0ANats-Msg-Id: y");
  // In a NATS subject '.' separates tokens, '*' and '>' are wildcards and a space is not allowed,
  // so each becomes '_' and the application stays one token. "> " gives the two underscores before
  // the e.
  EXPECT_EQ(ForwardSubject("zelvo.analytics", "ab.c*d> e"), "zelvo.analytics.ab_c_d__e");
  // A subject may not hold an empty token, so an empty application still gives "_".
  EXPECT_EQ(ForwardSubject("p", ""), "p._");
  // The password here holds an '@' itself, so the user part must end at the last '@' before the
  // host; ending at the first would leave "t@h:4222" in the result.
  EXPECT_EQ(WithoutPassword("nats://dev:s3cr@t@h:4222"), "nats://dev@h:4222");
  EXPECT_EQ(WithoutPassword("nats://dev:secret@h:4222"), "nats://dev@h:4222");
  EXPECT_EQ(WithoutPassword("nats://h:4222"), "nats://h:4222");
  // An '@' after the host's '/' belongs to the path and marks no user part.
  EXPECT_EQ(WithoutPassword("nats://h:4222/a@b"), "nats://h:4222/a@b");
}

// Records of `sessions` rows (one record each, in order), numbered in their session.
std::vector<OutboxRecord> Records(const std::vector<std::int64_t>& sessions) {
  std::vector<OutboxRecord> out;
  for (const std::int64_t session : sessions) {
    OutboxRecord r = Sample();
    // Ids count from 1 in the order of the vector, so the record with id n is at index n - 1. The
    // expected shapes and the republishing check below both rely on this.
    r.id = static_cast<std::int64_t>(out.size()) + 1;
    r.sessionRow = session;
    r.sessionId = "S" + std::to_string(session);
    // Numbering restarts at 0 whenever the session differs from that of the record just before:
    // sessions {1, 1, 2, 1} get the numbers 0, 1, 0, 0.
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
  // The limits are taken from real messages, not written as numbers, so the cases hold when the
  // format's overhead changes. As `two` is exactly the size of a two-record message, its case also
  // shows that a message equal to the limit is allowed.
  const std::size_t one = GroupForwardMessages("m", Records({1}), 1 << 20, false)[0].Size();
  const std::size_t two = GroupForwardMessages("m", Records({1, 1}), 1 << 20, false)[0].Size();
  std::vector<OutboxRecord> big = Records({1, 1, 2, 2});
  // The second record alone has over 4 * one bytes, twice the limit of 2 * one in its case, so it
  // fits no message whatever it is grouped with.
  big[1].record = "{\"x\":\"" + std::string(4 * one, 'a') + "\"}";
  std::vector<OutboxRecord> many = Records(std::vector<std::int64_t>(kMaxRecordsPerMessage + 2, 5));
  // Records are grouped by runs: in {1, 1, 2, 1} the last record does not rejoin session 1's first
  // message. With cut true the last message is left out, as later rows could still extend it,
  // unless it is the sole one, when nothing would remain to send.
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
      // A message set aside is one that exceeds the limit, so the size check does not apply to it.
      if (!m.setAside) {
        EXPECT_LE(m.Size(), c.limit);
      }
      // Published again from this message's first record, the same messages come out (and
      // JetStream drops them by their ids).
      std::vector<OutboxRecord> rest(c.records.begin() + (m.firstId - 1), c.records.end());
      const auto again = GroupForwardMessages("m", rest, c.limit, c.cut);
      ASSERT_FALSE(again.empty());
      // Equal ids are what de-duplication needs, and equal bodies show that an id stands for the
      // same content. Boundaries must therefore depend on the records from the message's first one
      // on, not on those before it.
      EXPECT_EQ(again[0].id, m.id);
      EXPECT_EQ(again[0].body, m.body);
    }
  }
}

TEST(ForwardMessageTest, TheReaderGivesBackWhatTheWriterWroteWithEachRecordUnchanged) {
  // One session for all four, so they share a message and are numbered 0 to 3, as the loop below
  // expects.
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
  // `read` still holds the four records of the message above, so the count of one below also shows
  // that the reader replaces earlier content instead of adding to it.
  ASSERT_TRUE(ReadForwardMessage(earlier, &read, &why)) << why;
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].recordNumber, 3);
  EXPECT_EQ(read.records[0].record, R"({"c":{}})");
}

TEST(ForwardMessageTest, TheReaderRefusesWhatIsNoForwardedMessage) {
  const std::string good = GroupForwardMessages("m", Records({1}), 1 << 20, false)[0].body;
  // Replaces the first occurrence of `from`. If the text is not in the good body, find gives npos
  // and replace throws, so a change of format cannot turn a case into an unaltered body unnoticed.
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

// Consent changes go in messages of their own, whose ids no record message can have, grouped
// by count and size the same way from any first change, and read back as written.
TEST(ForwardMessageTest, ConsentChangesGoInMessagesOfTheirOwn) {
  Protocol::ConsentChanges all;
  all.machine = "m1:x";
  all.database = "0a1b";
  all.databaseStartedAt = "2024-01-31T17:00:00Z";
  // 300 changes are more than one message takes: with at most 256 in a message they split into
  // 1-256 and 257-300, leaving 44 for the second.
  for (std::int64_t n = 1; n <= 300; ++n) {
    all.changes.push_back(
        {n, "Accepted", "Rejected", "Unknown", "T", "Photo", "2024-01-31T17:45:02Z"});
  }
  const std::vector<ForwardMessage> two = GroupConsentMessages(all, 1 << 20);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].records, Protocol::kMaxConsentChangesPerMessage);
  EXPECT_EQ(two[0].id, "m1%3Ax:consent:0a1b:1:256");
  EXPECT_EQ(two[1].id, "m1%3Ax:consent:0a1b:257:300");
  // Four ':' separate the five parts of a consent id, while the record ids above have three, so
  // the two kinds cannot collide in JetStream's de-duplication. The ':' of "m1:x" does not count,
  // being encoded.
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
  // More than two messages means that size, not the count of 256, decided these boundaries.
  ASSERT_GT(small.size(), 2u);
  for (const ForwardMessage& m : small) EXPECT_LE(m.Size(), 16384u);
  // Drops just the changes of the first message, as if they had been delivered and removed.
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
  // 20,000 letters in one member already exceed the limit of 16,384, so this change fits no
  // message even alone.
  huge.changes[0].application.assign(20000, 'a');
  const std::vector<ForwardMessage> aside = GroupConsentMessages(huge, 16384);
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_TRUE(aside[0].setAside);
  EXPECT_FALSE(aside[1].setAside);
  // The ids of a consent message are change numbers, so the second change, alone in its message,
  // gives 2.
  EXPECT_EQ(aside[1].firstId, 2);
}

}  // namespace
}  // namespace Zelvo::Analytics::Protocol
