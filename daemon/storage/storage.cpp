#include "daemon/storage/storage.h"

#include <sqlite3.h>

#include <utility>

#include "daemon/os/file.h"
#include "daemon/store/database_size.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Each entry brings the schema from version i to i + 1. Constant text only.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE applications (
  id          INTEGER PRIMARY KEY,
  name        TEXT NOT NULL UNIQUE,
  first_seen  TEXT NOT NULL,
  last_seen   TEXT NOT NULL
);
CREATE TABLE data_classes (
  id            INTEGER PRIMARY KEY,
  app_id        INTEGER NOT NULL REFERENCES applications(id),
  class_id      TEXT NOT NULL,
  version       TEXT NOT NULL,
  name          TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  UNIQUE (app_id, class_id, version)
);
CREATE TABLE data_class_fields (
  data_class_id INTEGER NOT NULL REFERENCES data_classes(id),
  position      INTEGER NOT NULL,
  field_id      TEXT NOT NULL,
  name          TEXT NOT NULL,
  type          TEXT NOT NULL,
  nullable      TEXT NOT NULL,
  PRIMARY KEY (data_class_id, position)
);
CREATE TABLE sessions (
  id                 INTEGER PRIMARY KEY,
  app_id             INTEGER NOT NULL REFERENCES applications(id),
  session_id         TEXT NOT NULL,
  app_version        TEXT NOT NULL,
  session_number     INTEGER NOT NULL,
  user_id            TEXT NOT NULL,
  os_version         TEXT NOT NULL,
  environment        TEXT NOT NULL,
  data_class_version TEXT NOT NULL,
  start_time         TEXT NOT NULL,
  received_at        TEXT NOT NULL,
  records_received   INTEGER NOT NULL DEFAULT 0,
  UNIQUE (app_id, session_id)
);
CREATE TABLE events (
  id            INTEGER PRIMARY KEY,
  session_id    INTEGER NOT NULL REFERENCES sessions(id),
  position      INTEGER NOT NULL,
  data_class_id INTEGER NOT NULL REFERENCES data_classes(id),
  event_time    TEXT NOT NULL,
  record        TEXT NOT NULL,
  received_at   TEXT NOT NULL,
  UNIQUE (session_id, position)
);
CREATE INDEX events_by_class ON events(data_class_id);
CREATE TABLE daily_quota (
  app_id  INTEGER NOT NULL REFERENCES applications(id),
  day     TEXT NOT NULL,
  events  INTEGER NOT NULL,
  PRIMARY KEY (app_id, day)
);
CREATE TABLE consent (
  id                  INTEGER PRIMARY KEY CHECK (id = 1),
  marketing           TEXT NOT NULL,
  support             TEXT NOT NULL,
  product_enhancement TEXT NOT NULL,
  timestamp           TEXT NOT NULL,
  consent_source      TEXT NOT NULL
);
CREATE VIEW event_list AS
  SELECT e.id AS id, a.name AS application, s.session_id AS session_id, e.position AS position,
         d.class_id AS data_class, d.version AS data_class_version, e.event_time AS event_time,
         e.received_at AS received_at, e.record AS record
  FROM events e
  JOIN sessions s ON s.id = e.session_id
  JOIN applications a ON a.id = s.app_id
  JOIN data_classes d ON d.id = e.data_class_id;
)sql",
    // 1 -> 2: a session id the service holds that came with other records (a copy of an
    // application's session) is stored as a session of its own, naming the one it copies; a
    // session some of whose records retention deleted says so (they cannot be compared).
    R"sql(
ALTER TABLE sessions ADD COLUMN copied_from INTEGER REFERENCES sessions(id);
ALTER TABLE sessions ADD COLUMN pruned INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_by_original ON sessions(copied_from) WHERE copied_from IS NOT NULL;
)sql",
    // 2 -> 3: every consent change, kept beside the current record (the newest
    // kConsentHistoryRows), the history of a database brought up starting with its current
    // record; the service's settings that a reader of the database cannot know otherwise.
    R"sql(
CREATE TABLE consent_history (
  id                  INTEGER PRIMARY KEY,
  marketing           TEXT NOT NULL,
  support             TEXT NOT NULL,
  product_enhancement TEXT NOT NULL,
  timestamp           TEXT NOT NULL,
  consent_source      TEXT NOT NULL,
  received_at         TEXT NOT NULL
);
INSERT INTO consent_history(marketing, support, product_enhancement, timestamp, consent_source,
                            received_at)
  SELECT marketing, support, product_enhancement, timestamp, consent_source, timestamp
  FROM consent;
CREATE TABLE settings (
  name        TEXT PRIMARY KEY,
  value       INTEGER NOT NULL,
  source      TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
)sql",
};
constexpr int kMigrationCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
static_assert(kMigrationCount == kSchemaVersion, "one migration per schema version");

}  // namespace

struct Storage::Statements {
  explicit Statements(sqlite3* db)
      : begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        savepoint(db, "SAVEPOINT unit"),
        release(db, "RELEASE unit"),
        rollbackTo(db, "ROLLBACK TO unit"),
        findApp(db, "SELECT id FROM applications WHERE name = ?1"),
        insertApp(db, "INSERT INTO applications(name, first_seen, last_seen) VALUES (?1, ?2, ?2)"),
        touchApp(db, "UPDATE applications SET last_seen = ?2 WHERE id = ?1"),
        findClass(db,
                  "SELECT id, class_id, version, name FROM data_classes "
                  "WHERE app_id = ?1 AND class_id = ?2 AND version = ?3"),
        latestClass(db,
                    "SELECT id, class_id, version, name FROM data_classes "
                    "WHERE app_id = ?1 AND class_id = ?2 ORDER BY id DESC LIMIT 1"),
        classFields(db,
                    "SELECT field_id, name, type, nullable FROM data_class_fields "
                    "WHERE data_class_id = ?1 ORDER BY position"),
        insertClass(db,
                    "INSERT INTO data_classes(app_id, class_id, version, name, registered_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)"),
        insertField(db,
                    "INSERT INTO data_class_fields(data_class_id, position, field_id, name, type, "
                    "nullable) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        findSession(db,
                    "SELECT id, records_received, pruned FROM sessions WHERE app_id = ?1 AND "
                    "session_id = ?2"),
        insertSession(db,
                      "INSERT INTO sessions(app_id, session_id, app_version, session_number, "
                      "user_id, os_version, environment, data_class_version, start_time, "
                      "received_at, copied_from) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                      "?10, ?11)"),
        copiesOf(db,
                 "SELECT id, records_received, pruned FROM sessions WHERE copied_from = ?1 "
                 "ORDER BY id"),
        setReceived(db, "UPDATE sessions SET records_received = ?2 WHERE id = ?1"),
        storedRecord(db, "SELECT record FROM events WHERE session_id = ?1 AND position = ?2"),
        insertEvent(db,
                    "INSERT INTO events(session_id, position, data_class_id, event_time, record, "
                    "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        dailyEvents(db, "SELECT events FROM daily_quota WHERE app_id = ?1 AND day = ?2"),
        addDaily(db,
                 "INSERT INTO daily_quota(app_id, day, events) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(app_id, day) DO UPDATE SET events = events + excluded.events"),
        pageCount(db, "PRAGMA page_count"),
        freePages(db, "PRAGMA freelist_count"),
        pageSize(db, "PRAGMA page_size"),
        lastEvent(db, "SELECT coalesce(max(id), 0) FROM events"),
        markPruned(db,
                   "UPDATE sessions SET pruned = 1 WHERE pruned = 0 AND id IN (SELECT "
                   "session_id FROM events WHERE id <= ?1 AND received_at < ?2 ORDER BY id "
                   "LIMIT ?3)"),
        deleteOld(db,
                  "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE id <= ?1 AND "
                  "received_at < ?2 ORDER BY id LIMIT ?3)"),
        consent(db,
                "SELECT marketing, support, product_enhancement, timestamp, consent_source "
                "FROM consent WHERE id = 1"),
        setConsent(db,
                   "INSERT INTO consent(id, marketing, support, product_enhancement, timestamp, "
                   "consent_source) VALUES (1, ?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(id) DO UPDATE SET marketing = excluded.marketing, "
                   "support = excluded.support, product_enhancement = "
                   "excluded.product_enhancement, timestamp = excluded.timestamp, "
                   "consent_source = excluded.consent_source"),
        addHistory(db,
                   "INSERT INTO consent_history(marketing, support, product_enhancement, "
                   "timestamp, consent_source, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        trimHistory(db,
                    "DELETE FROM consent_history WHERE id <= "
                    "(SELECT max(id) FROM consent_history) - ?1"),
        setSetting(db,
                   "INSERT INTO settings(name, value, source, recorded_at) VALUES (?1, ?2, ?3, "
                   "?4) ON CONFLICT(name) DO UPDATE SET value = excluded.value, "
                   "source = excluded.source, recorded_at = excluded.recorded_at") {}

  Stmt begin, commit, rollback, savepoint, release, rollbackTo;
  Stmt findApp, insertApp, touchApp;
  Stmt findClass, latestClass, classFields, insertClass, insertField;
  Stmt findSession, insertSession, copiesOf, setReceived;
  Stmt storedRecord, insertEvent;
  Stmt dailyEvents, addDaily;
  Stmt pageCount, freePages, pageSize, lastEvent, markPruned, deleteOld;
  Stmt consent, setConsent, addHistory, trimHistory;
  Stmt setSetting;
};

Storage::Storage(sqlite3* db) : db_(db) {}

Storage::~Storage() {
  Rollback();
  st_.reset();  // statements before the connection
  sqlite3_close_v2(db_);
}

void Storage::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw StorageError(text, sqlite3_extended_errcode(db_));
  }
}

namespace {

// WAL lets users read the database while the service writes; synchronous FULL makes a commit
// durable before it returns, so an acknowledged batch survives a power cut. False when the
// database cannot be switched to WAL.
bool UseWal(sqlite3* db) {
  Stmt mode(db, "PRAGMA journal_mode=WAL");
  const bool wal = mode.Run().Step() && mode.Text(0) == L"wal";
  mode.Reset();
  return wal;
}

int UserVersion(sqlite3* db) {
  Stmt v(db, "PRAGMA user_version");
  const int version = v.Run().Step() ? static_cast<int>(v.Int(0)) : 0;
  v.Reset();
  return version;
}

// False and the reason when the database's schema is none this service can write to.
bool UsableSchema(const std::string& path, int version, std::string* error) {
  if (version < 0) {
    *error = path + ": schema version " + std::to_string(version) +
             " is no version this service ever wrote; the database is not the service's or "
             "was damaged (PRAGMA user_version)";
    return false;
  }
  if (version > kSchemaVersion) {
    *error = path + ": schema version " + std::to_string(version) +
             " is newer than this service's (" + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  return true;
}

}  // namespace

// Brings the schema from version to kSchemaVersion in one transaction.
void Storage::migrate(int version) {
  exec("BEGIN IMMEDIATE");
  try {
    for (int i = version; i < kSchemaVersion; ++i) exec(kMigrations[i]);
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::unique_ptr<Storage> Storage::Open(const std::string& path, std::wstring_view now,
                                       std::string* error) {
  // Tightened before SQLite opens them (it makes the write-ahead log and its index with the
  // database's mode) and once more after, for a database it has just made.
  if (!MakeDatabaseOwnerOnly(path, error)) return nullptr;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<Storage> storage(new Storage(db));
  try {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    // Before the first table (and the switch to WAL): deleted records' pages can then be
    // given back to the disk.
    if (UserVersion(db) == 0) storage->exec("PRAGMA auto_vacuum=INCREMENTAL");
    if (!UseWal(db)) {
      *error = path + ": the database cannot be switched to WAL mode";
      return nullptr;
    }
    if (!MakeDatabaseOwnerOnly(path, error)) return nullptr;
    storage->exec("PRAGMA synchronous=FULL");
    storage->exec("PRAGMA foreign_keys=ON");
    // A reader that held a snapshot for long (a pager) may have let the log grow; once it is
    // checkpointed, the file is cut back to this size rather than kept at its largest.
    storage->exec(("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit)).c_str());
    // In place of the automatic checkpoint inside each commit: CheckpointWhenDue.
    sqlite3_wal_hook(
        db,
        [](void* self, sqlite3*, const char*, int pages) {
          static_cast<Storage*>(self)->walPages_ = pages;
          return SQLITE_OK;
        },
        storage.get());
    const int version = UserVersion(db);
    if (!UsableSchema(path, version, error)) return nullptr;
    if (version < kSchemaVersion) storage->migrate(version);
    {
      Stmt vacuum(db, "PRAGMA auto_vacuum");
      storage->incrementalVacuum_ = vacuum.Run().Step() && vacuum.Int(0) == 2;
      vacuum.Reset();
    }
    storage->prepareAll();
    // The consent record exists from the start, every permission Unknown.
    auto& c = storage->st_->consent;
    const bool hasConsent = c.Run().Step();
    c.Reset();
    if (!hasConsent) {
      storage->SetConsent(
          ConsentRow{L"Unknown", L"Unknown", L"Unknown", std::wstring(now), L"default"}, now);
    }
  } catch (const StorageError& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
  return storage;
}

void Storage::prepareAll() { st_ = std::make_unique<Statements>(db_); }

void Storage::Begin() { st_->begin.Run().Done(); }

void Storage::Commit() {
  try {
    st_->commit.Run().Done();
  } catch (...) {
    Rollback();
    throw;
  }
}

void Storage::Rollback() noexcept {
  // What was read inside the transaction may be undone with it.
  classCache_.clear();
  if (st_ && !sqlite3_get_autocommit(db_)) {
    try {
      st_->rollback.Run().Done();
    } catch (...) {
      // A rollback that fails leaves SQLite to roll back when the connection closes.
    }
  }
}

bool Storage::InTransaction() const noexcept { return !sqlite3_get_autocommit(db_); }

std::int64_t Storage::TotalChanges() const noexcept { return sqlite3_total_changes64(db_); }

void Storage::SetBusyTimeout(std::chrono::milliseconds timeout) {
  busyTimeout_ = timeout;
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

void Storage::CheckpointWhenDue() noexcept {
  if (walPages_ < kCheckpointPages || InTransaction()) return;
  walPages_ = 0;
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

bool Storage::CheckpointAndTruncate() noexcept {
  if (InTransaction()) return false;
  // Without waiting: a reader that still holds a snapshot makes it fail now, and the next
  // idle moment tries again.
  sqlite3_busy_timeout(db_, 0);
  int logFrames = -1, checkpointed = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                           &checkpointed);
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout_.count()));
  return rc == SQLITE_OK;
}

Storage::Savepoint::Savepoint(Storage* storage) : storage_(storage) {
  if (!storage_->InTransaction()) {
    storage_->Begin();
    outermost_ = true;
  } else {
    storage_->st_->savepoint.Run().Done();
  }
}

Storage::Savepoint::~Savepoint() {
  if (!open_) return;
  if (outermost_) {
    storage_->Rollback();
    return;
  }
  storage_->classCache_.clear();
  try {
    storage_->st_->rollbackTo.Run().Done();
    storage_->st_->release.Run().Done();
  } catch (...) {
    // The enclosing transaction then fails at its commit or rollback.
  }
}

void Storage::Savepoint::Release() {
  if (outermost_) {
    storage_->Commit();
  } else {
    storage_->st_->release.Run().Done();
  }
  open_ = false;
}

std::int64_t Storage::ApplicationId(std::wstring_view name, std::wstring_view now) {
  auto& find = st_->findApp;
  if (find.Run().Bind(name).Step()) {
    const std::int64_t id = find.Int(0);
    find.Reset();
    st_->touchApp.Run().Bind(id).Bind(now).Done();
    return id;
  }
  st_->insertApp.Run().Bind(name).Bind(now).Done();
  return sqlite3_last_insert_rowid(db_);
}

namespace {

RegisteredDataClass ReadClassRow(const Stmt& s) {
  RegisteredDataClass c;
  c.rowId = s.Int(0);
  c.classId = s.Text(1);
  c.version = s.Text(2);
  c.name = s.Text(3);
  return c;
}

}  // namespace

std::optional<RegisteredDataClass> Storage::FindDataClass(std::int64_t appId,
                                                          std::wstring_view classId,
                                                          std::wstring_view version) {
  auto& s = st_->findClass;
  if (!s.Run().Bind(appId).Bind(classId).Bind(version).Step()) return std::nullopt;
  RegisteredDataClass c = ReadClassRow(s);
  s.Reset();
  auto& f = st_->classFields;
  f.Run().Bind(c.rowId);
  while (f.Step()) {
    DataClass::DataClassFieldInfo field;
    field.id = f.Text(0);
    field.name = f.Text(1);
    field.type = f.Text(2);
    field.nullable = f.Text(3);
    c.fields.push_back(std::move(field));
  }
  return c;
}

std::shared_ptr<const RegisteredDataClass> Storage::DataClassOf(std::int64_t appId,
                                                                std::wstring_view classId,
                                                                std::wstring_view version) {
  auto key = std::make_tuple(appId, std::wstring(classId), std::wstring(version));
  auto it = classCache_.find(key);
  if (it != classCache_.end()) return it->second;
  std::optional<RegisteredDataClass> found = FindDataClass(appId, classId, version);
  if (!found) return nullptr;
  auto shared = std::make_shared<const RegisteredDataClass>(std::move(*found));
  classCache_.emplace(std::move(key), shared);
  return shared;
}

std::shared_ptr<const RegisteredDataClass> Storage::LatestDataClassOf(std::int64_t appId,
                                                                      std::wstring_view classId) {
  auto& s = st_->latestClass;
  if (!s.Run().Bind(appId).Bind(classId).Step()) return nullptr;
  const std::wstring version = s.Text(2);
  s.Reset();
  return DataClassOf(appId, classId, version);
}

std::optional<RegisteredDataClass> Storage::LatestDataClass(std::int64_t appId,
                                                            std::wstring_view classId) {
  auto& s = st_->latestClass;
  if (!s.Run().Bind(appId).Bind(classId).Step()) return std::nullopt;
  const std::wstring version = s.Text(2);
  s.Reset();
  return FindDataClass(appId, classId, version);
}

std::int64_t Storage::InsertDataClass(std::int64_t appId, const RegisteredDataClass& dataClass,
                                      std::wstring_view now) {
  st_->insertClass.Run()
      .Bind(appId)
      .Bind(dataClass.classId)
      .Bind(dataClass.version)
      .Bind(dataClass.name)
      .Bind(now)
      .Done();
  const std::int64_t row = sqlite3_last_insert_rowid(db_);
  std::int64_t position = 0;
  for (const auto& field : dataClass.fields) {
    st_->insertField.Run()
        .Bind(row)
        .Bind(position++)
        .Bind(field.id)
        .Bind(field.name)
        .Bind(field.type)
        .Bind(field.nullable)
        .Done();
  }
  return row;
}

std::optional<StoredSession> Storage::FindSession(std::int64_t appId, std::wstring_view sessionId) {
  auto& s = st_->findSession;
  if (!s.Run().Bind(appId).Bind(sessionId).Step()) return std::nullopt;
  StoredSession session{s.Int(0), s.Int(1), s.Int(2) != 0};
  s.Reset();
  return session;
}

std::int64_t Storage::InsertSession(std::int64_t appId, const SessionFacts& facts,
                                    std::wstring_view now) {
  return InsertCopy(appId, facts, facts.sessionId, 0, now);
}

std::int64_t Storage::InsertCopy(std::int64_t appId, const SessionFacts& facts,
                                 std::wstring_view sessionId, std::int64_t copiedFrom,
                                 std::wstring_view now) {
  Stmt& insert = st_->insertSession.Run()
                     .Bind(appId)
                     .Bind(sessionId)
                     .Bind(facts.appVersion)
                     .Bind(facts.sessionNumber)
                     .Bind(facts.userId)
                     .Bind(facts.osVersion)
                     .Bind(facts.environment)
                     .Bind(facts.dataClassVersion)
                     .Bind(facts.startTime)
                     .Bind(now);
  if (copiedFrom == 0) {
    insert.BindNull().Done();
  } else {
    insert.Bind(copiedFrom).Done();
  }
  return sqlite3_last_insert_rowid(db_);
}

std::vector<StoredSession> Storage::CopiesOf(std::int64_t sessionRow) {
  std::vector<StoredSession> copies;
  auto& s = st_->copiesOf;
  s.Run().Bind(sessionRow);
  while (s.Step()) copies.push_back(StoredSession{s.Int(0), s.Int(1), s.Int(2) != 0});
  return copies;
}

void Storage::SetRecordsReceived(std::int64_t sessionRow, std::int64_t count) {
  st_->setReceived.Run().Bind(sessionRow).Bind(count).Done();
}

std::optional<std::wstring> Storage::StoredRecord(std::int64_t sessionRow, std::int64_t position) {
  auto& s = st_->storedRecord;
  if (!s.Run().Bind(sessionRow).Bind(position).Step()) return std::nullopt;
  std::wstring record = s.Text(0);
  s.Reset();
  return record;
}

void Storage::InsertEvent(std::int64_t sessionRow, std::int64_t position, std::int64_t dataClassRow,
                          std::wstring_view eventTime, std::wstring_view record,
                          std::wstring_view now) {
  InsertEvent(sessionRow, position, dataClassRow,
              std::string_view(Zelvo::Text::EncodeUtf8Replacing(eventTime)),
              std::string_view(Zelvo::Text::EncodeUtf8Replacing(record)),
              std::string_view(Zelvo::Text::EncodeUtf8Replacing(now)));
}

void Storage::InsertEvent(std::int64_t sessionRow, std::int64_t position, std::int64_t dataClassRow,
                          std::string_view eventTime, std::string_view record,
                          std::string_view now) {
  st_->insertEvent.Run()
      .Bind(sessionRow)
      .Bind(position)
      .Bind(dataClassRow)
      .BindUtf8Lent(eventTime)
      .BindUtf8Lent(record)
      .BindUtf8Lent(now)
      .Done();
}

std::int64_t Storage::DailyEvents(std::int64_t appId, std::wstring_view day) {
  auto& s = st_->dailyEvents;
  if (!s.Run().Bind(appId).Bind(day).Step()) return 0;
  const std::int64_t n = s.Int(0);
  s.Reset();
  return n;
}

void Storage::AddDailyEvents(std::int64_t appId, std::wstring_view day, std::int64_t count) {
  st_->addDaily.Run().Bind(appId).Bind(day).Bind(count).Done();
}

ConsentRow Storage::Consent() {
  auto& s = st_->consent;
  ConsentRow row{L"Unknown", L"Unknown", L"Unknown", L"", L"default"};
  if (s.Run().Step()) {
    row = ConsentRow{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)};
    s.Reset();
  }
  return row;
}

void Storage::SetConsent(const ConsentRow& consent, std::wstring_view receivedAt) {
  Savepoint unit(this);
  st_->setConsent.Run()
      .Bind(consent.marketing)
      .Bind(consent.support)
      .Bind(consent.productEnhancement)
      .Bind(consent.timestamp)
      .Bind(consent.source)
      .Done();
  st_->addHistory.Run()
      .Bind(consent.marketing)
      .Bind(consent.support)
      .Bind(consent.productEnhancement)
      .Bind(consent.timestamp)
      .Bind(consent.source)
      .Bind(receivedAt)
      .Done();
  st_->trimHistory.Run().Bind(kConsentHistoryRows).Done();
  unit.Release();
}

void Storage::SetSetting(std::wstring_view name, std::int64_t value, std::wstring_view source,
                         std::wstring_view now) {
  st_->setSetting.Run().Bind(name).Bind(value).Bind(source).Bind(now).Done();
}

namespace {

std::int64_t One(Stmt& s) {
  const std::int64_t n = s.Run().Step() ? s.Int(0) : 0;
  s.Reset();
  return n;
}

}  // namespace

std::int64_t Storage::DatabaseBytes() {
  if (pageSize_ == 0) pageSize_ = One(st_->pageSize);
  const std::int64_t pages = One(st_->pageCount);
  return BoundBytes(pages, incrementalVacuum_ ? 0 : One(st_->freePages), pageSize_,
                    incrementalVacuum_);
}

std::int64_t Storage::ForwardedUpTo() {
  // forward_state is made by the forwarder's own connection once it starts: read when there.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT forwarded_up_to FROM forward_state WHERE id = 1", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return 0;
  }
  const std::int64_t mark = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return mark;
}

std::int64_t Storage::LastEventId() { return One(st_->lastEvent); }

std::int64_t Storage::DeleteOldEvents(std::int64_t upTo, std::wstring_view receivedBefore,
                                      std::int64_t limit) {
  st_->markPruned.Run().Bind(upTo).Bind(receivedBefore).Bind(limit).Done();
  st_->deleteOld.Run().Bind(upTo).Bind(receivedBefore).Bind(limit).Done();
  return sqlite3_changes64(db_);
}

void Storage::GiveBackFreePages() {
  if (incrementalVacuum_) exec("PRAGMA incremental_vacuum");
}

}  // namespace Zelvo::Analytics::Daemon
