// The outbox and the forwarding policy; the forwarded record's tests are in protocol/, the
// path through NATS and PostgreSQL is tests/fleet.
#include "daemon/forward/outbox.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/forward/testing/stored_records.h"
#include "daemon/policy/policy.h"
#include "json/json.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

std::wstring W(const char* s) { return Zelvo::Text::DecodeUtf8Replacing(s); }

// Follows one database through its life: stored but never forwarded, then opened by an Outbox,
// then with a moved mark, and last with a record set aside. The steps depend on that order, since
// ReadForwardStatus is checked against what the calls before it left in the file.
TEST(OutboxTest, ReadsStoredRecordsInOrderWithTheirPredecessorAndKeepsTheMark) {
  Testing::TempDir dir;
  const std::string path = dir.Path("a.db");
  std::string error;
  // Position 1 was held back for want of consent: 2 follows 0.
  Testing::StoreSession(
      path, {{0, L"20240131T174502", L"{\"a\":{}}"}, {2, L"20240131T174503", L"{\"b\":{}}"}});
  // This first status has to be read before Outbox::Open, which creates forward_state. Without
  // that table everForwarded is false and both stored records count as waiting.
  ForwardStatus status;
  ASSERT_TRUE(ReadForwardStatus(path, &status, &error)) << error;
  EXPECT_FALSE(status.everForwarded);
  EXPECT_EQ(status.outbox, 2);

  auto outbox = Outbox::Open(path, &error);
  ASSERT_TRUE(outbox) << error;
  EXPECT_EQ(outbox->Mark(), 0);
  // 0 is the mark of a new forward_state, so the read starts at the first stored record; the limit
  // of 10 is more than the two there are.
  auto records = outbox->After(0, 10, &error);
  ASSERT_EQ(records.size(), 2u) << error;
  EXPECT_EQ(records[0].recordNumber, 0);
  // -1 stands for no predecessor. The record at position 2 names 0 as its predecessor, not 1, so
  // the position that was held back does not look like a lost record.
  EXPECT_EQ(records[0].previousRecord, -1);
  EXPECT_EQ(records[1].recordNumber, 2);
  EXPECT_EQ(records[1].previousRecord, 0);
  EXPECT_EQ(records[1].application, "App");
  EXPECT_EQ(records[1].record, "{\"b\":{}}");

  // Moving back to 0 succeeds but changes nothing: the mark stays at the first record, and
  // forwardedAt below is still "t2", not "t3".
  ASSERT_TRUE(outbox->SetMark(records[0].id, "t2", &error)) << error;
  ASSERT_TRUE(outbox->SetMark(0, "t3", &error)) << error;  // never backwards
  ASSERT_TRUE(outbox->SetConnection("connected", "nats://127.0.0.1:1", "t2", &error));
  EXPECT_EQ(outbox->Mark(), records[0].id);
  EXPECT_EQ(outbox->After(outbox->Mark(), 10, &error).size(), 1u);

  ASSERT_TRUE(ReadForwardStatus(path, &status, &error)) << error;
  EXPECT_TRUE(status.everForwarded);
  EXPECT_EQ(status.outbox, 1);
  EXPECT_EQ(status.forwardedAt, "t2");
  EXPECT_EQ(status.connection, "connected");
  // The time is that of the record at the mark, 17:45:02, not that of the record still waiting,
  // 17:45:03.
  EXPECT_EQ(status.lastRecordTime, "20240131T174502");
  EXPECT_EQ(status.setAside, 0);

  // A record set aside: listed once.
  ForwardMessage aside;
  // A message of a single record has the same first and last id.
  aside.firstId = aside.lastId = records[1].id;
  aside.records = 1;
  aside.setAside = true;
  bool first = false;
  ASSERT_TRUE(outbox->SetAside(aside, "too large", "t4", &first, &error)) << error;
  EXPECT_TRUE(first);
  // Setting the same record aside again is no error: the call returns true, only first turns
  // false, and the count below stays at 1.
  ASSERT_TRUE(outbox->SetAside(aside, "too large", "t5", &first, &error)) << error;
  EXPECT_FALSE(first);
  ASSERT_TRUE(ReadForwardStatus(path, &status, &error)) << error;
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
  // Each key of the section is given above, so a key that is parsed into the wrong field shows up
  // here.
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
  // Each text has one fault. In NATS a dot separates the tokens of a subject and ">" is a
  // wildcard, so neither "a.>" nor the empty token in "a..b" can serve as a prefix. The others are
  // wrong types, numbers out of range and a key, "url", that the section does not take.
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
