// The consent changes' forwarding over the service's database: its own mark and database name.
#include "daemon/forward/consent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon/forward/outbox.h"
#include "daemon/forward/testing/stored_records.h"
#include "daemon/storage/storage.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// The consent changes the service keeps are sent in order after their own mark, which moves
// only over what the receiver took; a database made afresh forwards under another name.
TEST(ConsentForwardingTest, SendsTheChangesAfterItsMarkAndMovesItOverWhatWasTaken) {
  Testing::TempDir dir;
  const std::string path = dir.Path("a.db");
  std::string error;
  auto storage = Storage::Open(path, L"2024-01-31T17:00:00Z", &error);
  ASSERT_TRUE(storage) << error;
  storage->SetConsent({L"Accepted", L"Rejected", L"Unknown", L"2024-01-31T17:01:00Z", L"Photo"},
                      L"2024-01-31T17:01:00Z");
  auto consent = ConsentForwarding::Open(path, "m1", &error);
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
  consent = ConsentForwarding::Open(path, "m1", &error);
  ASSERT_TRUE(consent) << error;
  EXPECT_EQ(consent->Mark(), 2);
  ASSERT_TRUE(Outbox::Open(path, &error)) << error;
  ForwardStatus status;
  ASSERT_TRUE(ReadForwardStatus(path, &status, &error)) << error;
  EXPECT_TRUE(status.consentForwarded);
  EXPECT_EQ(status.consentOutbox, 1) << "forward status shows the change waiting";
  ASSERT_TRUE(consent->Due());
  consent->Forward(send);
  ASSERT_TRUE(ReadForwardStatus(path, &status, &error)) << error;
  EXPECT_EQ(status.consentOutbox, 0);
  EXPECT_FALSE(status.consentForwardedAt.empty());
  ASSERT_EQ(sent.back().changes.size(), 1u);
  EXPECT_EQ(sent.back().changes[0].number, 3);
  EXPECT_EQ(sent.back().database, c.database);

  // The database made afresh: its changes are numbered from 1 again, under another name.
  consent.reset();
  storage.reset();
  std::remove(path.c_str());
  storage = Storage::Open(path, L"2024-02-01T00:00:00Z", &error);
  ASSERT_TRUE(storage) << error;
  consent = ConsentForwarding::Open(path, "m1", &error);
  ASSERT_TRUE(consent) << error;
  ASSERT_TRUE(consent->Due());
  consent->Forward(send);
  EXPECT_EQ(sent.back().changes.at(0).number, 1);
  EXPECT_NE(sent.back().database, c.database);
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
