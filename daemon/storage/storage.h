// The service's database: a SQLite file in WAL mode with a versioned schema that a user can
// read with the sqlite3 tool (docs/service.md lists the tables).
//
// Every statement is prepared once, when the database is opened, and run with bound
// parameters: no text that a peer sent ever becomes part of SQL. A Storage object belongs to
// one thread at a time. Failures of SQLite throw StorageError.
#ifndef ZELVO_DAEMON_STORAGE_STORAGE_H_
#define ZELVO_DAEMON_STORAGE_STORAGE_H_

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/store/sqlite_statement.h"
#include "protocol/batch.h"
#include "protocol/registration.h"
#include "zelvo/analytics/DataClass.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Zelvo::Analytics::Daemon {

// The schema version this service writes; a database of a later version, or of a negative
// one (no version of ours), is refused.
constexpr int kSchemaVersion = 3;

// The consent changes that consent_history keeps: the newest, the oldest deleted beyond it.
constexpr std::int64_t kConsentHistoryRows = 1000;

// The write-ahead log's size, in pages, from which CheckpointWhenDue copies it into the
// database (SQLite's own automatic checkpoint starts at the same size).
constexpr int kCheckpointPages = 1000;

// The size the write-ahead log is cut back to after a checkpoint (PRAGMA journal_size_limit).
// A batch of some megabytes writes a log larger than that; kept at this size, the next batch
// writes into blocks the file system holds already rather than growing the file afresh (the
// idle checkpoint still empties it).
constexpr std::int64_t kWalSizeLimit = 32 * 1024 * 1024;

// A registration as stored, with its row.
struct RegisteredDataClass : Protocol::Registration {
  std::int64_t rowId = 0;
};

using Protocol::SessionFacts;  // what a batch says of its session (protocol/batch.h)

struct StoredSession {
  std::int64_t rowId = 0;
  // How many records of this session the service has accepted so far, stored or (for want
  // of consent) dropped. A batch sent again under the same session id starts with them.
  std::int64_t recordsReceived = 0;
  // Retention deleted some of its records: those can no longer be compared with a batch.
  bool pruned = false;
};

struct ConsentRow {
  std::wstring marketing;
  std::wstring support;
  std::wstring productEnhancement;
  std::wstring timestamp;  // of the last change
  std::wstring source;     // who made it
};

class Storage {
 public:
  // Opens (creating when absent) the database at path, switches it to WAL with synchronous
  // FULL, and creates or upgrades the schema. Returns nullptr and the reason in *error when
  // the file cannot be opened or its schema is newer than kSchemaVersion. now is the text
  // that a fresh consent record takes as the time of its last change.
  static std::unique_ptr<Storage> Open(const std::string& path, std::wstring_view now,
                                       std::string* error);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // An explicit transaction that takes the write lock at once (BEGIN IMMEDIATE). Commit
  // returns once the data is durable.
  void Begin();
  void Commit();
  // Harmless when no transaction is open.
  void Rollback() noexcept;
  bool InTransaction() const noexcept;
  // Rows inserted, changed or deleted through this connection since it was opened.
  std::int64_t TotalChanges() const noexcept;

  // How long a statement waits for a lock that another connection holds (a user's sqlite3
  // session in a write transaction) before it fails; 5 s unless changed.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // Copies the write-ahead log into the database and empties it (wal_checkpoint(TRUNCATE)),
  // without waiting for readers: false when a reader's snapshot or an open transaction keeps
  // it from completing. For moments when no command is being served.
  bool CheckpointAndTruncate() noexcept;

  // Copies the write-ahead log into the database (wal_checkpoint(PASSIVE): as far as readers
  // let it, without waiting) once commits have left kCheckpointPages pages in it. The log is
  // not checkpointed inside a commit, so that a commit's caller (the service, answering its
  // clients) waits only for the commit to be on disk; this is run once they have their
  // replies.
  void CheckpointWhenDue() noexcept;

  // A nested unit of work: on its own the outermost transaction, inside Begin()/Commit() a
  // savepoint that can be undone without the rest. Undone on destruction unless Release()d.
  class Savepoint {
   public:
    explicit Savepoint(Storage* storage);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void Release();

   private:
    Storage* storage_;
    bool outermost_ = false;
    bool open_ = true;
  };

  // The row of an application, made on first use; lastSeen is updated every time.
  std::int64_t ApplicationId(std::wstring_view name, std::wstring_view now);

  std::optional<RegisteredDataClass> FindDataClass(std::int64_t appId, std::wstring_view classId,
                                                   std::wstring_view version);
  // The version of classId registered last by this application.
  std::optional<RegisteredDataClass> LatestDataClass(std::int64_t appId, std::wstring_view classId);
  // The same, shared: a definition once read is kept (until a rollback), so that a batch
  // naming a class costs the same however many fields the class has. Null when absent.
  std::shared_ptr<const RegisteredDataClass> DataClassOf(std::int64_t appId,
                                                         std::wstring_view classId,
                                                         std::wstring_view version);
  std::shared_ptr<const RegisteredDataClass> LatestDataClassOf(std::int64_t appId,
                                                               std::wstring_view classId);
  std::int64_t InsertDataClass(std::int64_t appId, const RegisteredDataClass& dataClass,
                               std::wstring_view now);

  std::optional<StoredSession> FindSession(std::int64_t appId, std::wstring_view sessionId);
  std::int64_t InsertSession(std::int64_t appId, const SessionFacts& facts, std::wstring_view now);
  // A session of its own for a copy of the session in row copiedFrom, under sessionId.
  std::int64_t InsertCopy(std::int64_t appId, const SessionFacts& facts,
                          std::wstring_view sessionId, std::int64_t copiedFrom,
                          std::wstring_view now);
  // The copies of the session in sessionRow, oldest first.
  std::vector<StoredSession> CopiesOf(std::int64_t sessionRow);
  void SetRecordsReceived(std::int64_t sessionRow, std::int64_t count);

  // The record text stored at position of a session, if one is.
  std::optional<std::wstring> StoredRecord(std::int64_t sessionRow, std::int64_t position);
  void InsertEvent(std::int64_t sessionRow, std::int64_t position, std::int64_t dataClassRow,
                   std::wstring_view eventTime, std::wstring_view record, std::wstring_view now);
  // The same with the texts as UTF-8 bytes, stored as they are (valid UTF-8).
  void InsertEvent(std::int64_t sessionRow, std::int64_t position, std::int64_t dataClassRow,
                   std::string_view eventTime, std::string_view record, std::string_view now);

  // Events of an application accepted on a day (a "YYYY-MM-DD" text), for the daily quota.
  std::int64_t DailyEvents(std::int64_t appId, std::wstring_view day);
  void AddDailyEvents(std::int64_t appId, std::wstring_view day, std::int64_t count);

  ConsentRow Consent();
  // Puts consent in place of the consent record and adds it to consent_history (received at
  // receivedAt, a UTC time text), in one unit of work (Savepoint); the history keeps the
  // newest kConsentHistoryRows changes.
  void SetConsent(const ConsentRow& consent, std::wstring_view receivedAt);

  // Records one of the service's settings (the settings table: name, value, where the value
  // comes from, when it was recorded) for readers of the database, in place of the last.
  void SetSetting(std::wstring_view name, std::int64_t value, std::wstring_view source,
                  std::wstring_view now);

  // --- what retention needs (daemon/storage/retention.h) ---
  // The database's size as the bound counts it (daemon/store/database_size.h), inside the current
  // transaction.
  std::int64_t DatabaseBytes();
  // The forwarded-up-to mark (forward_state, daemon/forward/outbox.h): every record up to it
  // is in the stream. 0 when forwarding never ran.
  std::int64_t ForwardedUpTo();
  // The highest events.id, 0 when there is none.
  std::int64_t LastEventId();
  // Deletes up to limit of the oldest events with id <= upTo that were received before
  // receivedBefore (a UTC time text); how many it deleted.
  std::int64_t DeleteOldEvents(std::int64_t upTo, std::wstring_view receivedBefore,
                               std::int64_t limit);
  // Gives free pages back to the file system (incremental vacuum; nothing for a database
  // that does not vacuum incrementally). Inside a transaction or not.
  void GiveBackFreePages();

 private:
  struct Statements;
  explicit Storage(sqlite3* db);
  void prepareAll();
  void migrate(int version);
  void exec(const char* sql);

  sqlite3* db_;
  std::unique_ptr<Statements> st_;
  std::chrono::milliseconds busyTimeout_{5000};
  bool incrementalVacuum_ = false;  // PRAGMA auto_vacuum is INCREMENTAL
  std::int64_t pageSize_ = 0;       // read once
  // Pages in the write-ahead log after the last commit (from SQLite's commit hook).
  int walPages_ = 0;
  // Definitions read, by application row, class id and version.
  std::map<std::tuple<std::int64_t, std::wstring, std::wstring>,
           std::shared_ptr<const RegisteredDataClass>>
      classCache_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORAGE_STORAGE_H_
