// The read-only queries of the service's database, for whoever shows what the service stored
// (zelvo-analytics events). The service may be writing meanwhile: the database is in WAL mode,
// and a reader waits a moment for a lock. Texts are UTF-8 as stored. Failures of SQLite while
// reading throw StorageError.
#ifndef ZELVO_DAEMON_STORE_STORED_EVENTS_H_
#define ZELVO_DAEMON_STORE_STORED_EVENTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace Zelvo::Analytics::Daemon {

// One stored event with its application, session and data class (the view event_list).
struct StoredEvent {
  std::int64_t id = 0;
  std::string application;
  std::string sessionId;
  std::int64_t position = 0;  // within its session
  std::string dataClass;
  std::string dataClassVersion;
  std::string eventTime;   // the record's "DT"
  std::string receivedAt;  // UTC, "2024-01-31T17:45:02Z"
  std::string record;      // the record's JSON text
};

// Which events to read; an absent filter matches every value.
struct EventFilter {
  std::optional<std::string> application;
  std::optional<std::string> dataClass;
  std::optional<std::string> sessionId;
  // Only the last this many matching events; nullopt: every one.
  std::optional<std::int64_t> limit;
  // Only events stored after the one with this id (to follow what arrives).
  std::optional<std::int64_t> afterId;
};

// One registered version of a data class and what was stored of it.
struct DataClassSummary {
  std::string application;
  std::string classId;
  std::string version;
  std::int64_t fields = 0;
  std::int64_t events = 0;
  std::int64_t sessions = 0;
};

class StoredEvents {
 public:
  // Opens the database at path read only; it is never created. nullptr and SQLite's reason in
  // *error when it cannot be opened.
  static std::unique_ptr<StoredEvents> Open(const std::string& path, std::string* error);
  ~StoredEvents();
  StoredEvents(const StoredEvents&) = delete;
  StoredEvents& operator=(const StoredEvents&) = delete;

  // The schema version of the database; 0 when it is none of the service's.
  int SchemaVersion();

  // The events that filter matches, oldest first (the last filter.limit of them when there is
  // a limit). Every row is read before this returns, so that the read ends at once: a caller
  // that is slow to show them (a pager) holds no snapshot that would keep the service's
  // write-ahead log from being reset.
  std::vector<StoredEvent> Events(const EventFilter& filter);

  // Every registered data-class version (of application only, when given), by application,
  // data class and registration.
  std::vector<DataClassSummary> Summary(const std::optional<std::string>& application);

 private:
  explicit StoredEvents(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORE_STORED_EVENTS_H_
