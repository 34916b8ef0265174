// The collector's own logic; its way through NATS into PostgreSQL is tests/fleet.
#include <gtest/gtest.h>

#include <string>

#include "collector/forwarded_record.h"
#include "collector/options.h"
#include "daemon/forward_message.h"

namespace Zelvo::Analytics::Collector {
namespace {

Daemon::OutboxRecord Sample() {
  Daemon::OutboxRecord r;
  r.application = "App";
  r.sessionId = "S";
  r.dataClass = "clicks";
  r.record = R"({"clicks":{"x":1}})";
  r.storedAt = "2024-01-31T17:45:02Z";
  return r;
}

TEST(ForwardedRecordTest, TakesWhatTheServiceForwardsAndNothingElse) {
  std::string why;
  EXPECT_TRUE(CheckForwardedRecord(Daemon::ForwardMessageBody("m", Sample()), &why)) << why;

  Daemon::OutboxRecord nul = Sample();
  nul.record = R"({"clicks":{"x":"a\u0000b"}})";
  Daemon::OutboxRecord time = Sample();
  time.storedAt = "yesterday";
  const std::string kBad[] = {
      "",
      "[]",
      R"({"machine":"m"})",
      Daemon::ForwardMessageBody("m", nul),
      Daemon::ForwardMessageBody("m", time),
  };
  for (const std::string& body : kBad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(CheckForwardedRecord(body, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(CollectorOptionsTest, ReadsEveryOptionAndRefusesBadValues) {
  const char* argv[] = {
      "c",    "--nats",     "nats://a:1,nats://b:2", "--stream=S", "--batch", "64", "--ack-wait-ms",
      "2000", "--postgres", "host=/tmp dbname=x"};
  Options o;
  std::string error;
  ASSERT_EQ(ParseOptions(10, argv, &o, &error), ParseOutcome::kRun) << error;
  EXPECT_EQ(o.nats.size(), 2u);
  EXPECT_EQ(o.stream, "S");
  EXPECT_EQ(o.batch, 64);
  EXPECT_EQ(o.ackWait.count(), 2000);
  EXPECT_EQ(o.postgres, "host=/tmp dbname=x");
  const char* bad[][2] = {
      {"--batch", "0"}, {"--ack-wait-ms", "x"}, {"--stream", ""}, {"--nats", ","}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b[0]);
    const char* args[] = {"c", b[0], b[1]};
    Options other;
    EXPECT_EQ(ParseOptions(3, args, &other, &error), ParseOutcome::kError);
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Collector
