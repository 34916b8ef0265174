// The collector's own logic; its way through NATS into PostgreSQL is tests/fleet.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/forwarded_record.h"
#include "collector/options.h"
#include "collector/pg_store.h"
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

namespace Zelvo::Analytics::Collector {
namespace {

// PgStore against a real PostgreSQL: tests/fleet/fleet_test.sh runs this with
// ZELVO_TEST_POSTGRES set to the connection string of the server it started.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conninfo = std::getenv("ZELVO_TEST_POSTGRES");
    if (conninfo == nullptr || *conninfo == '\0') GTEST_SKIP() << "ZELVO_TEST_POSTGRES not set";
    store_ = std::make_unique<PgStore>(conninfo);
    std::string error;
    ASSERT_TRUE(store_->Connect(&error)) << error;
  }
  static std::string Body(const std::string& session, std::int64_t number, std::int64_t previous,
                          const std::string& storedAt = "2026-12-31T10:00:00Z") {
    Daemon::OutboxRecord r = Sample();
    r.sessionId = session;
    r.recordNumber = number;
    r.previousRecord = previous;
    r.storedAt = storedAt;
    return Daemon::ForwardMessageBody("pg-store-test", r);
  }
  // Stores one batch of records (number, previous) of a session; their outcomes.
  std::vector<Outcome> Store(const std::string& session,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& records) {
    std::vector<std::string> bodies;
    for (const auto& [number, previous] : records) {
      Daemon::OutboxRecord r = Sample();
      r.sessionId = session;
      r.recordNumber = number;
      r.previousRecord = previous;
      r.record = R"({"clicks":{"x":"q\"b\\s )" + std::to_string(number) + R"("}})";
      bodies.push_back(Daemon::ForwardMessageBody("pg-store-test", r));
    }
    std::vector<ForwardedRecord> fields(bodies.size());
    std::vector<Delivery> deliveries;
    std::string why;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_TRUE(ReadForwardedRecord(bodies[i], &fields[i], &why)) << why;
      deliveries.push_back(Delivery{bodies[i], &fields[i], 1, false});
    }
    std::vector<Outcome> outcomes;
    std::string error;
    EXPECT_TRUE(store_->StoreBatch(deliveries, &outcomes, &error)) << error;
    return outcomes;
  }
  // A session's record numbers in the order of their rows, each with its record's "x".
  static std::string Rows(const std::string& session) {
    PGconn* c = PQconnectdb(std::getenv("ZELVO_TEST_POSTGRES"));
    const char* values[] = {session.c_str()};
    PGresult* r =
        PQexecParams(c,
                     "SELECT string_agg(record_number || ':' || (record->'clicks'->>'x'), "
                     "',' ORDER BY id) FROM event_list WHERE session_id = $1",
                     1, nullptr, values, nullptr, nullptr, 0);
    std::string rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return rows;
  }
  std::unique_ptr<PgStore> store_;
};

TEST_F(PgStoreTest, StoresInSessionOrderOnceAndSetsAsideWhatPostgresRefuses) {
  const std::string session = "S-" + std::to_string(::getpid());
  // Delivered out of order, with a repeat and a value PostgreSQL cannot hold (month 13).
  const std::string bodies[] = {Body(session, 1, 0), Body(session, 0, -1), Body(session, 0, -1),
                                Body(session, 2, 1, "2026-13-01T00:00:00Z"), Body(session, 5, 4)};
  // Read as the collector reads them, so that the second batch takes the plain insert of a
  // session already filed.
  std::vector<ForwardedRecord> fields(5);
  std::vector<Delivery> deliveries;
  std::string why;
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(ReadForwardedRecord(bodies[i], &fields[i], &why)) << why;
    deliveries.push_back(Delivery{bodies[i], &fields[i], 1, false});
  }
  std::vector<Outcome> outcomes;
  std::string error;
  ASSERT_TRUE(store_->StoreBatch(deliveries, &outcomes, &error)) << error;
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0], Outcome::kStored);  // once record 0 was in
  EXPECT_EQ(outcomes[1], Outcome::kStored);
  EXPECT_EQ(outcomes[2], Outcome::kDuplicate);
  EXPECT_EQ(outcomes[3], Outcome::kRejected);
  EXPECT_EQ(outcomes[4], Outcome::kWaiting);  // record 4 never came

  // Delivered again: all duplicates, and a forced record is stored despite its gap.
  deliveries = {Delivery{bodies[0], &fields[0], 1, false}, Delivery{bodies[4], &fields[4], 1, true},
                Delivery{bodies[1], nullptr, 1, false}};
  ASSERT_TRUE(store_->StoreBatch(deliveries, &outcomes, &error)) << error;
  EXPECT_EQ(outcomes[0], Outcome::kDuplicate);
  EXPECT_EQ(outcomes[1], Outcome::kStored);
  EXPECT_EQ(outcomes[2], Outcome::kDuplicate);
}

// The records of a session already filed go in together: each still waits for its previous
// one, also when that one comes later in the same batch, and goes in after it; a repeat
// within a batch, or records that wait for each other, are stored one by one, with the same
// outcomes.
TEST_F(PgStoreTest, RecordsOfAFiledSessionGoInTogetherInTheirOrder) {
  const std::string session = "F-" + std::to_string(::getpid());
  using O = Outcome;
  EXPECT_EQ(Store(session, {{0, -1}}), std::vector<O>({O::kStored}));
  EXPECT_EQ(Store(session, {{3, 2}, {2, 1}, {1, 0}, {5, 4}}),
            std::vector<O>({O::kStored, O::kStored, O::kStored, O::kWaiting}));
  EXPECT_EQ(Store(session, {{4, 3}, {4, 3}, {1, 0}}),
            std::vector<O>({O::kStored, O::kDuplicate, O::kDuplicate}));
  EXPECT_EQ(Store(session, {{7, 8}, {8, 7}, {5, 4}}),
            std::vector<O>({O::kWaiting, O::kWaiting, O::kStored}));
  EXPECT_EQ(Rows(session), R"(0:q"b\s 0,1:q"b\s 1,2:q"b\s 2,3:q"b\s 3,4:q"b\s 4,5:q"b\s 5)");
}

}  // namespace
}  // namespace Zelvo::Analytics::Collector
