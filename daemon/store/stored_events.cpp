/*
 * Opens the database on a read-only connection and answers two queries from it, the events and the
 * summary per data-class version. Each method prepares its own statement, binds the parameters in
 * the order of their numbers, steps through the rows and returns them by value, so no statement
 * outlives the call. The connection belongs to the object and is closed with it.
 */
#include "daemon/store/stored_events.h"

#include <sqlite3.h>

#include "daemon/store/sqlite_statement.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Constant text only; every filter is a bound parameter, NULL meaning "any".
constexpr const char* kLatestEvents =
    "SELECT id, application, session_id, position, data_class, data_class_version, "
    "       event_time, received_at, record FROM ("
    "  SELECT * FROM event_list "
    "  WHERE (?1 IS NULL OR application = ?1) AND (?2 IS NULL OR data_class = ?2) "
    "    AND (?3 IS NULL OR session_id = ?3) AND (?5 IS NULL OR id > ?5) "
    "  ORDER BY id DESC LIMIT ?4) ORDER BY id";

// The left join keeps versions without events: their single row has a NULL e.id, which both counts
// skip, giving 0 and 0. Fields are counted in a subquery because joining them too would multiply
// the event count by the number of fields.
constexpr const char* kSummary =
    "SELECT a.name, d.class_id, d.version, "
    "       (SELECT COUNT(*) FROM data_class_fields f WHERE f.data_class_id = d.id), "
    "       COUNT(e.id), COUNT(DISTINCT e.session_id) "
    "FROM data_classes d JOIN applications a ON a.id = d.app_id "
    "LEFT JOIN events e ON e.data_class_id = d.id "
    "WHERE ?1 IS NULL OR a.name = ?1 "
    "GROUP BY d.id ORDER BY a.name, d.class_id, d.registered_at";

Stmt& BindFilter(Stmt& st, const std::optional<std::string>& value) {
  return value ? st.BindUtf8(*value) : st.BindNull();
}

}  // namespace

std::unique_ptr<StoredEvents> StoredEvents::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle, which holds the message and must be closed once
    // that is copied; closing a null handle does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<StoredEvents>(new StoredEvents(db));
}

StoredEvents::~StoredEvents() { sqlite3_close(db_); }

int StoredEvents::SchemaVersion() {
  Stmt st(db_, "PRAGMA user_version");
  return st.Run().Step() ? static_cast<int>(st.Int(0)) : 0;
}

std::vector<StoredEvent> StoredEvents::Events(const EventFilter& filter) {
  Stmt st(db_, kLatestEvents);
  st.Run();
  BindFilter(st, filter.application);
  BindFilter(st, filter.dataClass);
  BindFilter(st, filter.sessionId);
  // This is ?4, and a negative LIMIT means none to SQLite. The inner query sorts newest first so
  // that the limit keeps the last events: of ids 1 to 5, limit 2 takes 5 and 4, and the outer
  // order returns 4, 5.
  st.Bind(filter.limit.value_or(-1));
  if (filter.afterId) {
    st.Bind(*filter.afterId);
  } else {
    st.BindNull();
  }
  std::vector<StoredEvent> events;
  while (st.Step()) {
    events.push_back(StoredEvent{st.Int(0), st.Utf8Text(1), st.Utf8Text(2), st.Int(3),
                                 st.Utf8Text(4), st.Utf8Text(5), st.Utf8Text(6), st.Utf8Text(7),
                                 st.Utf8Text(8)});
  }
  return events;
}

std::vector<DataClassSummary> StoredEvents::Summary(const std::optional<std::string>& application) {
  Stmt st(db_, kSummary);
  st.Run();
  BindFilter(st, application);
  std::vector<DataClassSummary> rows;
  while (st.Step()) {
    rows.push_back(DataClassSummary{st.Utf8Text(0), st.Utf8Text(1), st.Utf8Text(2), st.Int(3),
                                    st.Int(4), st.Int(5)});
  }
  return rows;
}

}  // namespace Zelvo::Analytics::Daemon
