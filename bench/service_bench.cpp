// zelvo-analyticsd taking batches of 10,000 events, until each is acknowledged (committed to
// disk), beside the same rows inserted into SQLite with prepared statements in one
// transaction per batch, with the service's durability settings (WAL, synchronous=FULL,
// foreign keys on). The difference is what the service's protocol, checks and bookkeeping
// cost over the bare inserts.
//
// The service runs as a child process on a private endpoint and database; the batches come
// from the library, as an application sends them. Ingest/Clients/N has N applications send
// batches of 1,000 events at once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/usage_class.h"
#include "tests/service_process.h"
#include "text/utf8.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

using Bench::UsageClass;

constexpr int kBatchEvents = 10000;

void Fail(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  std::exit(1);
}

// Event i of a batch: the same shape as the library's event benchmark, each one different.
std::wstring Event(int i) {
  return L"{\"feature\":\"search-box\",\"durationMs\":" + std::to_wstring(1000 + i % 5000) +
         L",\"screen\":\"main/window/left-pane\",\"count\":" + std::to_wstring(i) +
         L",\"ok\":true,\"ratio\":0.75,\"tags\":[\"alpha\",\"beta\",null],\"note\":\"typed three "
         L"words and pressed enter twice; the results came back at once and were right\"}";
}

// --- The service --------------------------------------------------------------------------

struct Service {
  ZelvoE2E::TempDir dir;
  std::unique_ptr<ZelvoE2E::ServiceProcess> process;

  Service() {
    process = std::make_unique<ZelvoE2E::ServiceProcess>(
        dir.Path(), "", std::vector<std::string>{"--log-level", "warning"});
    std::string error;
    if (!process->Start(&error)) Fail("the service does not start: " + error);
  }
};

// Started by the first benchmark that needs it, stopped when the run ends.
std::unique_ptr<Service> g_service;

Service& TheService() {
  if (!g_service) g_service = std::make_unique<Service>();
  return *g_service;
}

void BM_Ingest_Service(benchmark::State& state) {
  TheService();
  AnalyticsSession session(L"BenchApp", L"1.0.0", L"", L"");
  if (session.RegisterDataClass(&UsageClass()) != 0) Fail("registration refused");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatchEvents; ++i) {
      if (session.CollectEvent(&UsageClass(), Event(i)) != 0) Fail("collect");
    }
    state.ResumeTiming();
    const auto result = session.SendEvents();
    if (result != 0) Fail("batch refused: " + std::to_string(result));
  }
  state.SetItemsProcessed(state.iterations() * kBatchEvents);
}

// Many applications at once: `clients` sessions, each with one batch of kClientBatch events
// collected beforehand, send their batches at the same moment; the time runs until the last
// is acknowledged. Ingest/Clients/1 is the same with one client, the rate the others are
// compared with.
constexpr int kClientBatch = 1000;

void BM_Ingest_Clients(benchmark::State& state) {
  TheService();
  const int clients = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<AnalyticsSession>> sessions;
  for (int c = 0; c < clients; ++c) {
    sessions.push_back(std::make_unique<AnalyticsSession>(L"BenchApp", L"1.0.0", L"", L""));
    if (sessions.back()->RegisterDataClass(&UsageClass()) != 0) Fail("registration refused");
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& session : sessions) {
      for (int i = 0; i < kClientBatch; ++i) {
        if (session->CollectEvent(&UsageClass(), Event(i)) != 0) Fail("collect");
      }
    }
    std::atomic<int> waiting{clients};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    state.ResumeTiming();
    for (auto& session : sessions) {
      threads.emplace_back([&, s = session.get()] {
        // Every client ready before any sends, so that all batches arrive together.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        if (s->SendEvents() != 0) failures.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    if (failures.load() != 0) Fail(std::to_string(failures.load()) + " batch(es) refused");
  }
  state.SetItemsProcessed(state.iterations() * clients * kClientBatch);
}

// --- The baseline -------------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    Fail(std::string(sql) + ": " + text);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    Fail(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  return stmt;
}

void Step(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) Fail(std::string("step: ") + sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The tables the rows go into, as the service keeps them (the part a batch touches).
constexpr const char* kSchema = R"sql(
CREATE TABLE applications (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
CREATE TABLE data_classes (id INTEGER PRIMARY KEY,
  app_id INTEGER NOT NULL REFERENCES applications(id), class_id TEXT NOT NULL,
  version TEXT NOT NULL, name TEXT NOT NULL, registered_at TEXT NOT NULL,
  UNIQUE (app_id, class_id, version));
CREATE TABLE sessions (id INTEGER PRIMARY KEY,
  app_id INTEGER NOT NULL REFERENCES applications(id), session_id TEXT NOT NULL,
  app_version TEXT NOT NULL, session_number INTEGER NOT NULL, user_id TEXT NOT NULL,
  os_version TEXT NOT NULL, environment TEXT NOT NULL, data_class_version TEXT NOT NULL,
  start_time TEXT NOT NULL, received_at TEXT NOT NULL,
  records_received INTEGER NOT NULL DEFAULT 0, UNIQUE (app_id, session_id));
CREATE TABLE events (id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id), position INTEGER NOT NULL,
  data_class_id INTEGER NOT NULL REFERENCES data_classes(id), event_time TEXT NOT NULL,
  record TEXT NOT NULL, received_at TEXT NOT NULL, UNIQUE (session_id, position));
CREATE INDEX events_by_class ON events(data_class_id);
CREATE TABLE daily_quota (app_id INTEGER NOT NULL REFERENCES applications(id),
  day TEXT NOT NULL, events INTEGER NOT NULL, PRIMARY KEY (app_id, day));
INSERT INTO applications(name, first_seen, last_seen) VALUES ('BenchApp', 'now', 'now');
INSERT INTO data_classes(app_id, class_id, version, name, registered_at)
  VALUES (1, 'app.usage', '1', 'Usage', 'now');
)sql";

void BM_Ingest_SqliteBaseline(benchmark::State& state) {
  ZelvoE2E::TempDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.File("baseline.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Fail("cannot open the baseline database");
  }
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA foreign_keys=ON");
  Exec(db, kSchema);
  sqlite3_stmt* insertSession =
      Prepare(db,
              "INSERT INTO sessions(app_id, session_id, app_version, session_number, user_id, "
              "os_version, environment, data_class_version, start_time, received_at) "
              "VALUES (1, ?1, '1.0.0', 0, ?2, 'Linux 6.1.0.0', 'Production', '1', ?3, ?3)");
  sqlite3_stmt* insertEvent = Prepare(
      db,
      "INSERT INTO events(session_id, position, data_class_id, event_time, record, received_at) "
      "VALUES (?1, ?2, 1, ?3, ?4, ?5)");
  sqlite3_stmt* setReceived =
      Prepare(db, "UPDATE sessions SET records_received = ?2 WHERE id = ?1");
  sqlite3_stmt* addDaily =
      Prepare(db,
              "INSERT INTO daily_quota(app_id, day, events) VALUES (1, ?1, ?2) "
              "ON CONFLICT(app_id, day) DO UPDATE SET events = events + excluded.events");

  // The records as the library queues them, in the UTF-8 the service stores.
  std::vector<std::string> records;
  {
    AnalyticsSession session(L"BenchApp", L"1.0.0", L"", L"");
    for (int i = 0; i < kBatchEvents; ++i) {
      if (session.CollectEvent(&UsageClass(), Event(i)) != 0) Fail("collect");
    }
    for (const std::wstring& r : session.GetQueuedEvents()) {
      records.push_back(Zelvo::Text::EncodeUtf8Replacing(r));
    }
  }
  const std::string time = "20240131T174502";
  const std::string user = "8F6B1C8E-7D0A-4E29-9B7C-2C1D5E3F4A6B";
  long long batch = 0;
  for (auto _ : state) {
    const std::string sessionId =
        "3B1F2A9C-0000-4000-8000-" + std::to_string(100000000000 + batch++);
    Exec(db, "BEGIN IMMEDIATE");
    BindText(insertSession, 1, sessionId);
    BindText(insertSession, 2, user);
    BindText(insertSession, 3, time);
    Step(db, insertSession);
    const sqlite3_int64 sessionRow = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < kBatchEvents; ++i) {
      sqlite3_bind_int64(insertEvent, 1, sessionRow);
      sqlite3_bind_int64(insertEvent, 2, i);
      BindText(insertEvent, 3, time);
      BindText(insertEvent, 4, records[static_cast<std::size_t>(i)]);
      BindText(insertEvent, 5, time);
      Step(db, insertEvent);
    }
    sqlite3_bind_int64(setReceived, 1, sessionRow);
    sqlite3_bind_int64(setReceived, 2, kBatchEvents);
    Step(db, setReceived);
    BindText(addDaily, 1, "2024-01-31");
    sqlite3_bind_int64(addDaily, 2, kBatchEvents);
    Step(db, addDaily);
    Exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kBatchEvents);
  for (sqlite3_stmt* s : {insertSession, insertEvent, setReceived, addDaily}) sqlite3_finalize(s);
  sqlite3_close_v2(db);
}

}  // namespace

BENCHMARK(BM_Ingest_Service)->Name("Ingest/Service")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ingest_Clients)
    ->Name("Ingest/Clients")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ingest_SqliteBaseline)
    ->Name("Ingest/SqliteBaseline")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_service.reset();
  return 0;
}
