// The collector's own logic; its way through NATS into PostgreSQL is tests/fleet.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/options.h"
#include "collector/pg_store.h"
#include "protocol/consent_changes.h"
#include "protocol/forwarded_record.h"

namespace Zelvo::Analytics::Collector {
namespace {

// Mixes both spellings of an option, a separate value and --stream=S, in one command line, then
// tries each bad value in a command line of its own, so that no other option can be the cause of
// the error.
TEST(CollectorOptionsTest, ReadsEveryOptionAndRefusesBadValues) {
  const char* argv[] = {"c",
                        "--nats",
                        "nats://a:1,nats://b:2",
                        "--stream=S",
                        "--batch",
                        "64",
                        "--ack-wait-ms",
                        "2000",
                        "--postgres",
                        "host=/tmp dbname=x",
                        "--connections",
                        "3",
                        "--metrics",
                        "127.0.0.1:0",
                        "--create-stream",
                        "--replicas",
                        "5",
                        "--max-age-hours",
                        "168"};
  Options o;
  std::string error;
  // 19 counts the entries of argv, the program name included. The array has no null at its end, so
  // the number must change together with the list.
  ASSERT_EQ(ParseOptions(19, argv, &o, &error), ParseOutcome::kRun) << error;
  EXPECT_EQ(o.connections, 3);
  EXPECT_EQ(o.metrics, "127.0.0.1:0");
  EXPECT_TRUE(o.createStream);
  EXPECT_EQ(o.replicas, 5);
  EXPECT_EQ(o.maxAgeHours, 168);
  EXPECT_EQ(o.nats.size(), 2u);
  EXPECT_EQ(o.stream, "S");
  EXPECT_EQ(o.batch, 64);
  EXPECT_EQ(o.ackWait.count(), 2000);
  EXPECT_EQ(o.postgres, "host=/tmp dbname=x");
  // Some of these lie just outside what is accepted: 6 replicas is one more than the 5 read above,
  // and "," holds nothing but empty URLs.
  const char* bad[][2] = {{"--batch", "0"},
                          {"--ack-wait-ms", "x"},
                          {"--stream", ""},
                          {"--nats", ","},
                          {"--connections", "0"},
                          {"--replicas", "6"},
                          {"--max-message-bytes", "-1"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b[0]);
    const char* args[] = {"c", b[0], b[1]};
    Options other;
    EXPECT_EQ(ParseOptions(3, args, &other, &error), ParseOutcome::kError);
  }
  // One empty URL between two good ones fails the whole list instead of being dropped. The exact
  // message is compared because error still holds the text of the last bad value above.
  const char* holed[] = {"c", "--nats", "nats://a:1,,nats://b:2"};
  EXPECT_EQ(ParseOptions(3, holed, &o, &error), ParseOutcome::kError);
  EXPECT_EQ(error, "--nats needs one or more server URLs, none of them empty");
}

}  // namespace
}  // namespace Zelvo::Analytics::Collector

namespace Zelvo::Analytics::Collector {
namespace {

// PgStore against a real PostgreSQL: tests/fleet/fleet_test.sh runs this with
// ZELVO_TEST_POSTGRES set to the connection string of the server it started.
class PgStoreTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has a connection of its own. Without a server the test is
  // skipped, not failed, and its body does not run.
  void SetUp() override {
    conninfo_ = std::getenv("ZELVO_TEST_POSTGRES");
    if (conninfo_ == nullptr || *conninfo_ == '\0') GTEST_SKIP() << "ZELVO_TEST_POSTGRES not set";
    store_ = std::make_unique<PgStore>(conninfo_);
    std::string error;
    ASSERT_TRUE(store_->Connect(&error)) << error;
  }
  // A record (number, previous) of a session, as the forwarder has it.
  static Protocol::OutboxRecord Record(const std::string& session, std::int64_t number,
                                       std::int64_t previous) {
    Protocol::OutboxRecord r;
    r.id = number + 1;
    r.sessionRow = 1;
    r.application = "App";
    r.sessionId = session;
    r.dataClass = "clicks";
    r.recordNumber = number;
    r.previousRecord = previous;
    // The raw literals keep their backslashes, so this is JSON with an escaped quote, backslash
    // and tab. For number 5, x decodes to q"b\s, a tab and 5, which the queries must give back
    // unchanged.
    r.record = R"({"clicks":{"x":"q\"b\\s\t)" + std::to_string(number) + R"("}})";
    r.storedAt = "2026-12-31T10:00:00Z";
    return r;
  }
  // Files messages, each of the given records, in one batch.
  StoreOutcome File(PgStore* store,
                    const std::vector<std::vector<Protocol::OutboxRecord>>& messages,
                    Filed* filed) {
    std::vector<std::string> bodies;
    for (const auto& records : messages) {
      // The records pass through the forwarder's grouping and then the reader, so the store gets
      // what a real message would carry. Each inner list must come out as exactly one message;
      // at() throws if there is none, since EXPECT_EQ alone would carry on.
      const auto grouped = Protocol::GroupForwardMessages("pg-store-test", records, 1 << 20, false);
      EXPECT_EQ(grouped.size(), 1u);
      bodies.push_back(grouped.at(0).body);
    }
    // Sized once, before the loop: the deliveries hold pointers into this vector, which growing it
    // would invalidate.
    std::vector<Protocol::ForwardedMessage> read(bodies.size());
    std::vector<Delivery> deliveries;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      std::string why;
      EXPECT_TRUE(Protocol::ReadForwardMessage(bodies[i], &read[i], &why)) << why;
      // Sequence numbers start at 1 again in each call, so they cannot be what marks a repeat: the
      // first test's second call reuses 1 for record 0, which is new and must be stored.
      deliveries.push_back(Delivery{&read[i], i + 1});
    }
    std::string error;
    return store->StoreBatch(deliveries, filed, &error);
  }
  // Reads over a connection of its own, so it sees only what the store has committed. The
  // statement must take exactly one parameter, $1, and give one row, whose first column is
  // returned as text. No row, several rows or a NULL give an empty string; a failed statement also
  // fails the test.
  std::string Query(const std::string& sql, const std::string& session) {
    PGconn* c = PQconnectdb(conninfo_);
    const char* values[] = {session.c_str()};
    PGresult* r = PQexecParams(c, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    std::string out =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)
            ? PQgetvalue(r, 0, 0)
            : "";
    if (PQresultStatus(r) != PGRES_TUPLES_OK) ADD_FAILURE() << PQresultErrorMessage(r);
    // PQgetvalue points into the result, but out has its own copy by now, so the result can be
    // freed.
    PQclear(r);
    PQfinish(c);
    return out;
  }
  const char* conninfo_ = nullptr;
  std::unique_ptr<PgStore> store_;
};

// Records are filed as they come, whatever their order: a repeat is a duplicate, a record
// whose predecessor never came is filed all the same and shows in event_gaps, and a session's
// order is its positions.
TEST_F(PgStoreTest, FilesOnArrivalOnceEachWithTheirPositions) {
  // The process id keeps this run's rows apart from those of earlier runs on the same database.
  // Nothing is deleted afterwards, so a fixed id would turn new records into duplicates.
  const std::string session = "S-" + std::to_string(::getpid());
  Filed filed;
  ASSERT_EQ(File(store_.get(),
                 {{Record(session, 1, 0), Record(session, 2, 1)}, {Record(session, 5, 4)}}, &filed),
            StoreOutcome::kCommitted);
  EXPECT_EQ(filed.stored, 3u);
  ASSERT_EQ(
      File(store_.get(), {{Record(session, 0, -1)}, {Record(session, 1, 0), Record(session, 2, 1)}},
           &filed),
      StoreOutcome::kCommitted);
  // The counts are for this batch alone, not added to the 3 above: record 0 is new, 1 and 2 are
  // repeats.
  EXPECT_EQ(filed.stored, 1u);
  EXPECT_EQ(filed.duplicates, 2u);
  // Each item reads number<previous:x, so 5<4 is record 5 naming 4 as its predecessor. Record 0
  // was filed last and still comes first. The ->> operator gives the decoded text, so real quotes,
  // backslashes and tabs are compared.
  EXPECT_EQ(Query("SELECT string_agg(record_number || '<' || previous_record || ':' || "
                  "(record->'clicks'->>'x'), ',' ORDER BY record_number) FROM event_list "
                  "WHERE session_id = $1",
                  session),
            "0<-1:q\"b\\s\t0,1<0:q\"b\\s\t1,2<1:q\"b\\s\t2,5<4:q\"b\\s\t5");
  // Record 3 is absent too, yet only 4 is expected: a gap is a predecessor that some record names
  // and that is not there, not a hole in the numbering.
  EXPECT_EQ(Query("SELECT string_agg(g.missing::text, ',') FROM event_gaps g JOIN sessions s "
                  "ON s.id = g.session_id WHERE s.session_id = $1",
                  session),
            "4");
}

// Consent changes are filed once each, under their machine and database; a database made
// afresh (its numbers from 1 again) is not taken for a repeat, and machine_consent shows each
// machine's newest: that of the latest database, then the highest number.
TEST_F(PgStoreTest, FilesConsentChangesOnceAndShowsEachMachinesNewest) {
  const std::string machine = "consent-" + std::to_string(::getpid());
  auto message = [&](const std::string& database, const std::string& started,
                     std::vector<std::pair<std::int64_t, std::string>> changes) {
    Protocol::ConsentChanges m;
    m.machine = machine;
    m.database = database;
    m.databaseStartedAt = started;
    // The number also becomes the last digit of the change's time, so it must stay below 10:
    // change 2 is made at 10:00:02.
    for (const auto& [n, marketing] : changes) {
      m.changes.push_back({n, marketing, "Rejected", "Unknown", "T", "App <b>",
                           "2026-12-31T10:00:0" + std::to_string(n) + "Z"});
    }
    std::string body;
    Protocol::WriteConsentChanges(m, &body);
    return body;
  };
  auto file = [&](const std::vector<std::string>& bodies, Filed* filed) {
    std::vector<Protocol::ConsentChanges> read(bodies.size());
    std::vector<ConsentDelivery> deliveries;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      std::string why;
      EXPECT_TRUE(Protocol::ReadConsentChanges(bodies[i], &read[i], &why)) << why;
      deliveries.push_back({&read[i], bodies[i], i + 1});
    }
    std::string error;
    const StoreOutcome outcome = store_->StoreConsent(deliveries, filed, &error);
    // The store must leave no error text, so a batch that is lost or refused shows its reason
    // here.
    EXPECT_EQ(error, "");
    return outcome;
  };
  const std::string first =
      message("aa", "2026-12-31T09:00:00Z", {{1, "Unknown"}, {2, "Accepted"}});
  Filed filed;
  // The same body twice in one batch: its two changes are stored once and counted once as
  // duplicates, so repeats are found within a transaction as well as across them.
  ASSERT_EQ(file({first, first}, &filed), StoreOutcome::kCommitted);
  EXPECT_EQ(filed.stored, 2u);
  EXPECT_EQ(filed.duplicates, 2u);
  const std::string newest =
      "SELECT database_id || ':' || change_number || ':' || marketing || "
      "':' || application FROM machine_consent WHERE machine = $1";
  EXPECT_EQ(Query(newest, machine), "aa:2:Accepted:App <b>");
  // The device's database made afresh: change 1 again, newer than the old database's 2.
  ASSERT_EQ(file({message("bb", "2026-12-31T11:00:00Z", {{1, "Rejected"}}), first}, &filed),
            StoreOutcome::kCommitted);
  EXPECT_EQ(filed.stored, 1u);
  EXPECT_EQ(filed.duplicates, 2u);
  // Change 1 of bb is dated 10:00:01, before change 2 of aa at 10:00:02, and has the lower number.
  // It wins only because its database started at 11:00 and the other at 09:00.
  EXPECT_EQ(Query(newest, machine), "bb:1:Rejected:App <b>");
  // Two changes under aa and one under bb. If the number alone identified a change, bb's change 1
  // would be lost as a repeat and this would be 2.
  EXPECT_EQ(Query("SELECT count(*) FROM consent_changes c JOIN machines m ON m.id = c.machine_id "
                  "WHERE m.machine_id = $1",
                  machine),
            "3");
}

// Text that jsonb cannot hold keeps its JSON text, unchanged, beside a NULL jsonb; a value
// PostgreSQL refuses outright refuses the batch, with nothing of it stored.
TEST_F(PgStoreTest, KeepsTheTextJsonbRefusesAndRefusesWhatNoColumnHolds) {
  const std::string session = "T-" + std::to_string(::getpid());
  // The first three hold what jsonb refuses: an escaped NUL, a lone high surrogate, and a low
  // surrogate ahead of a high one. The fourth is a proper pair, which it accepts. Raw literals
  // keep the escapes as written, so they reach the store undecoded.
  const std::string kTexts[] = {R"({"c":{"s":"a\u0000b"}})", R"({"c":{"s":"\ud800"}})",
                                R"({"c":{"s":"\udc00\ud800x"}})", R"({"c":{"s":"\ud83d\ude00"}})"};
  std::vector<Protocol::OutboxRecord> records;
  // The size before each push numbers the records 0 to 3, each naming the one before it and the
  // first naming -1.
  for (const std::string& text : kTexts) {
    records.push_back(Record(session, static_cast<std::int64_t>(records.size()),
                             static_cast<std::int64_t>(records.size()) - 1));
    records.back().record = text;
  }
  Filed filed;
  ASSERT_EQ(File(store_.get(), {records}, &filed), StoreOutcome::kCommitted);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(kTexts[i]);
    const std::string where =
        " FROM event_list WHERE session_id = $1 AND record_number = " + std::to_string(i);
    EXPECT_EQ(Query("SELECT record_text" + where, session), kTexts[i]);
    EXPECT_EQ(Query("SELECT (record IS NULL)::text" + where, session), i < 3 ? "true" : "false");
  }
  // Month 13 gets through the message reader, so PostgreSQL is the one to refuse it. The good
  // record 1 stands ahead of it in the same batch, and the count of 0 below shows that it was
  // rolled back too.
  Protocol::OutboxRecord month13 = Record(session + "-bad", 0, -1);
  month13.storedAt = "2026-13-01T00:00:00Z";
  EXPECT_EQ(File(store_.get(), {{Record(session + "-bad", 1, 0)}, {month13}}, &filed),
            StoreOutcome::kRefused);
  EXPECT_EQ(Query("SELECT count(*)::text FROM event_list WHERE session_id = $1", session + "-bad"),
            "0");
}

// A batch mixing applications, data classes and versions, with one session id in two
// applications and one session over two messages: each record lands under its own session and
// data class.
TEST_F(PgStoreTest, FilesEachRecordUnderItsOwnSessionAndDataClass) {
  const std::string session = "M-" + std::to_string(::getpid());
  auto record = [&](const std::string& app, std::int64_t number, const std::string& dataClass,
                    const std::string& version) {
    Protocol::OutboxRecord r = Record(session, number, number - 1);
    // The application becomes, say, A-M-123, which keeps runs apart; split_part in the query below
    // cuts it back to A.
    r.application = app + "-" + session;
    r.dataClass = dataClass;
    r.dataClassVersion = version;
    r.dataClassName = dataClass + " " + version;
    r.record = "{\"" + dataClass + "\":{\"n\":" + std::to_string(number) + "}}";
    return r;
  };
  Filed filed;
  ASSERT_EQ(File(store_.get(),
                 {{record("A", 0, "clicks", "1"), record("A", 1, "views", "1")},
                  {record("B", 0, "views", "2"), record("B", 1, "views", "1")},
                  {record("A", 2, "clicks", "2")}},
                 &filed),
            StoreOutcome::kCommitted);
  EXPECT_EQ(filed.stored, 5u);
  // record->data_class looks inside the record for the class it was filed under. Under a wrong
  // class that gives NULL, which makes the whole item NULL, and string_agg leaves it out, so the
  // mistake shows as a missing item.
  EXPECT_EQ(Query("SELECT string_agg(split_part(application, '-', 1) || record_number || ':' || "
                  "data_class || data_class_version || ':' || (record->data_class->>'n'), ',' "
                  "ORDER BY application, record_number) FROM event_list WHERE session_id = $1",
                  session),
            "A0:clicks1:0,A1:views1:1,A2:clicks2:2,B0:views2:0,B1:views1:1");
  // Two, not three: application A's second message joins the session row that its first one made.
  EXPECT_EQ(Query("SELECT count(*)::text FROM sessions WHERE session_id = $1", session), "2");
}

// Collectors filing the same new sessions at once wait for each other and file each record
// once.
TEST_F(PgStoreTest, CollectorsFilingTheSameRecordsAtOnceFileEachOnce) {
  const std::string session = "C-" + std::to_string(::getpid());
  constexpr int kRounds = 20;
  // Each thread has its own store, because one libpq connection must not be used by two threads at
  // once. A failed ASSERT leaves only this lambda; the total checked at the end then falls short.
  auto run = [&](std::uint64_t* stored) {
    PgStore store(conninfo_);
    std::string error;
    ASSERT_TRUE(store.Connect(&error)) << error;
    // Both threads build the same ids, and each round's are new, so they compete to create the
    // same four sessions 20 times over.
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<Protocol::OutboxRecord>> messages;
      for (int s = 0; s < 4; ++s) {
        const std::string id = session + "-" + std::to_string(round) + "-" + std::to_string(s);
        messages.push_back({Record(id, 0, -1), Record(id, 1, 0)});
      }
      Filed filed;
      // Starting as kLost makes the loop run at least once. Only that outcome is tried again; a
      // refusal ends the loop and fails the check after it.
      StoreOutcome outcome = StoreOutcome::kLost;
      // A deadlock between the two is a lost race: the batch is filed again.
      for (int attempt = 0; attempt < 10 && outcome == StoreOutcome::kLost; ++attempt) {
        outcome = File(&store, messages, &filed);
      }
      ASSERT_EQ(outcome, StoreOutcome::kCommitted);
      *stored += filed.stored;
    }
  };
  // Each thread adds to its own total, and both are read only after the join, so neither needs to
  // be atomic.
  std::uint64_t a = 0, b = 0;
  std::thread other([&] { run(&b); });
  run(&a);
  other.join();
  // 20 rounds of 4 sessions with 2 records make 160. How the two share them is left to chance, but
  // a record counted as stored by both would push the sum above that.
  EXPECT_EQ(a + b, kRounds * 4u * 2u);
  // The dash before the % keeps a process id such as 12 from matching the sessions of 123.
  EXPECT_EQ(
      Query("SELECT count(*)::text FROM event_list WHERE session_id LIKE $1 || '-%'", session),
      std::to_string(kRounds * 4 * 2));
}

}  // namespace
}  // namespace Zelvo::Analytics::Collector
