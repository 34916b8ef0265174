// Makes the device view's test database: the service's own schema (daemon/storage/storage.h), then
// in one transaction several applications and data classes, records over a week, consent changes
// (one by the hostile application), the retention limits, forwarding part of the way, and one
// hostile record whose texts are markup and control characters.
//
//   dashboard_fixture DATABASE [RECORDS]     (default 100000 records)
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "daemon/forward/outbox.h"
#include "daemon/storage/retention.h"
#include "daemon/storage/storage.h"
#include "daemon/store/sqlite_statement.h"

namespace {

namespace Daemon = Zelvo::Analytics::Daemon;

// The week the records span: 2027-01-01T00:00:00Z onwards.
constexpr std::int64_t kStart = 1798761600;
constexpr std::int64_t kWeek = 7 * 86400;
constexpr int kRecordsPerSession = 100;

std::string Utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The time of the i-th of n records: evenly spread over the week's days, and within a day
// busiest at noon and quietest at midnight (an increasing warp of the day, so times rise with i).
std::int64_t RecordTime(int i, int n) {
  const double days = 7.0 * i / n;
  const double day = std::floor(days), u = days - day;
  const double kPi = 3.14159265358979323846;
  const double warped = u + 0.8 * std::sin(2 * kPi * u) / (2 * kPi);
  return kStart + static_cast<std::int64_t>((day + warped) * 86400);
}

struct Class {
  int app;  // index into kApps
  const char* id;
  const char* version;
  const char* field;
  int weight;  // records of this class among every 10
};
const char* const kApps[] = {"Photo Editor", "Mail", "Backup"};
const Class kClasses[] = {
    {0, "PageView", "1", "page", 2}, {0, "PageView", "2", "page", 2},
    {0, "Export", "1", "format", 1}, {1, "Compose", "1", "words", 2},
    {1, "Search", "1", "terms", 1},  {2, "Run", "1", "files", 2},
};
// The hostile record's application, data class and record.
constexpr const char* kHostileApp = "<img src=x onerror=\"window.pwned=1\">";
constexpr const char* kHostileClass = "<b>Bold</b>";
constexpr const char* kHostileRecord =
    "{\"<b>Bold</b>\":{\"note\":\"<script>window.pwned=2</script>\x07\x1b[31m\",\"DT\":"
    "\"2027-01-07T12:00:00Z\",\"V\":\"1\"}}";

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    throw Daemon::StorageError(std::string(sql) + ": " + (message ? message : "?"));
  }
}

std::int64_t AddApp(sqlite3* db, const std::string& name) {
  Daemon::Stmt st(db, "INSERT INTO applications(name, first_seen, last_seen) VALUES (?1, ?2, ?3)");
  st.Run().BindUtf8(name).BindUtf8(Utc(kStart)).BindUtf8(Utc(kStart + kWeek)).Done();
  return sqlite3_last_insert_rowid(db);
}

std::int64_t AddClass(sqlite3* db, std::int64_t app, const std::string& id,
                      const std::string& version, const std::string& field, std::int64_t at) {
  Daemon::Stmt st(db,
                  "INSERT INTO data_classes(app_id, class_id, version, name, registered_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)");
  st.Run().Bind(app).BindUtf8(id).BindUtf8(version).BindUtf8(id + " events").BindUtf8(Utc(at));
  st.Done();
  const std::int64_t rowid = sqlite3_last_insert_rowid(db);
  Daemon::Stmt f(db,
                 "INSERT INTO data_class_fields(data_class_id, position, field_id, name, type, "
                 "nullable) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  f.Run().Bind(rowid).Bind(0).BindUtf8(field).BindUtf8(field).BindUtf8("string(40)");
  f.BindUtf8("false").Done();
  f.Run().Bind(rowid).Bind(1).BindUtf8("count").BindUtf8("count").BindUtf8("integer");
  f.BindUtf8("true").Done();
  return rowid;
}

std::int64_t AddSession(sqlite3* db, std::int64_t app, std::int64_t number, std::int64_t at,
                        int records) {
  char id[64];
  std::snprintf(id, sizeof id, "{%08llx-0000-4000-8000-000000000000}",
                static_cast<unsigned long long>(number));
  Daemon::Stmt st(
      db,
      "INSERT INTO sessions(app_id, session_id, app_version, session_number, user_id, "
      "os_version, environment, data_class_version, start_time, received_at, "
      "records_received) VALUES (?1, ?2, '1.0', ?3, "
      "'{00000000-0000-4000-8000-00000000beef}', 'Linux 6.1', 'test', '1', ?4, ?4, ?5)");
  st.Run().Bind(app).BindUtf8(id).Bind(number).BindUtf8(Utc(at)).Bind(records).Done();
  return sqlite3_last_insert_rowid(db);
}

void Fill(sqlite3* db, int records) {
  std::int64_t apps[3], classes[6];
  for (int a = 0; a < 3; ++a) apps[a] = AddApp(db, kApps[a]);
  for (int c = 0; c < 6; ++c) {
    const Class& k = kClasses[c];
    classes[c] = AddClass(db, apps[k.app], k.id, k.version, k.field, kStart - 3600 + c);
  }
  int pick[10], n = 0;  // the class of each of every 10 records
  for (int c = 0; c < 6; ++c) {
    for (int w = 0; w < kClasses[c].weight; ++w) pick[n++] = c;
  }
  Daemon::Stmt insert(db,
                      "INSERT INTO events(session_id, position, data_class_id, event_time, record, "
                      "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  std::int64_t session[3] = {0, 0, 0};
  int used[3] = {kRecordsPerSession, kRecordsPerSession, kRecordsPerSession};
  std::int64_t sessionNumber = 0;
  for (int i = 0; i < records; ++i) {
    const int c = pick[i % 10];
    const Class& k = kClasses[c];
    const std::int64_t at = RecordTime(i, records);
    if (used[k.app] == kRecordsPerSession) {
      session[k.app] = AddSession(db, apps[k.app], ++sessionNumber, at, kRecordsPerSession);
      used[k.app] = 0;
    }
    const std::string time = Utc(at);
    const std::string record = std::string("{\"") + k.id + "\":{\"" + k.field + "\":\"v" +
                               std::to_string(i % 7) + "\",\"count\":" + std::to_string(i % 100) +
                               ",\"DT\":\"" + time + "\",\"V\":\"" + k.version + "\"}}";
    insert.Run().Bind(session[k.app]).Bind(used[k.app]++).Bind(classes[c]).BindUtf8(time);
    insert.BindUtf8(record).BindUtf8(time).Done();
  }
  // The hostile application, its data class and record, stored last.
  const std::int64_t hostile = AddApp(db, kHostileApp);
  const std::int64_t hostileClass =
      AddClass(db, hostile, kHostileClass, "1\x07", "note<i>", kStart + kWeek - 7200);
  const std::int64_t s = AddSession(db, hostile, ++sessionNumber, kStart + kWeek - 3600, 1);
  insert.Run().Bind(s).Bind(0).Bind(hostileClass).BindUtf8("2027-01-07T12:00:00Z");
  insert.BindUtf8(kHostileRecord).BindUtf8(Utc(kStart + kWeek - 3600)).Done();
}

// As the service writes them: the consent set, changed by the hostile application and then
// again (marketing withdrawn on the fifth day), each change in the history after the default
// record; the retention limits in force, with forwarding.
void RecordConsentAndLimits(Daemon::Storage* storage) {
  struct Change {
    const wchar_t* marketing;
    const wchar_t* support;
    const wchar_t* productEnhancement;
    const wchar_t* at;
    const char* by;
  };
  const Change changes[] = {
      {L"Accepted", L"Accepted", L"Unknown", L"2027-01-01T08:00:00Z", kApps[0]},
      {L"Accepted", L"Rejected", L"Accepted", L"2027-01-03T09:15:00Z", kHostileApp},
      {L"Rejected", L"Accepted", L"Accepted", L"2027-01-05T17:30:00Z", kApps[1]},
  };
  for (const Change& c : changes) {
    const std::string by = c.by;
    storage->SetConsent(Daemon::ConsentRow{c.marketing, c.support, c.productEnhancement, c.at,
                                           std::wstring(by.begin(), by.end())},
                        c.at);
  }
  Daemon::RetentionLimits limits;
  limits.maxBytes = 256 * 1024 * 1024;
  limits.boundFrom = Daemon::LimitSource::kPolicy;
  limits.keepDays = 30;
  limits.ageFrom = Daemon::LimitSource::kCommandLine;
  limits.forwarding = true;
  Daemon::RecordLimits(storage, limits, L"2027-01-07T22:00:00Z");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dashboard_fixture DATABASE [RECORDS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int records = argc == 3 ? std::atoi(argv[2]) : 100000;
  std::string error;
  {
    std::unique_ptr<Daemon::Storage> storage =
        Daemon::Storage::Open(path, L"2027-01-01T00:00:00Z", &error);
    if (!storage) {
      std::fprintf(stderr, "dashboard_fixture: %s\n", error.c_str());
      return 1;
    }
    try {
      RecordConsentAndLimits(storage.get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dashboard_fixture: %s\n", e.what());
      return 1;
    }
  }
  {
    std::unique_ptr<Daemon::Outbox> outbox = Daemon::Outbox::Open(path, &error);
    if (!outbox) {
      std::fprintf(stderr, "dashboard_fixture: %s\n", error.c_str());
      return 1;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  try {
    Exec(db, "BEGIN IMMEDIATE");
    Fill(db, records);
    // Forwarded up to the 60,000th record, the stream connected.
    Exec(db,
         "UPDATE forward_state SET forwarded_up_to = 60000, forwarded_at = '2027-01-07T23:00:00Z', "
         "connection = 'connected', connection_since = '2027-01-07T22:00:00Z', "
         "detail = 'nats://127.0.0.1:4222'");
    Exec(db, "COMMIT");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dashboard_fixture: %s\n", e.what());
    sqlite3_close(db);
    return 1;
  }
  sqlite3_close(db);
  return 0;
}
