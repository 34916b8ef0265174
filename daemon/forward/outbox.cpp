/*
 * Keeps the forwarding progress in the service's own SQLite database and reads the records still
 * to be sent. The mark is the highest event id already dealt with: After returns the events behind
 * it in id order, and SetMark moves it forward once they are done. Outbox holds a writing
 * connection with statements prepared once by Open and reused by its methods. ReadForwardStatus is
 * separate: it opens the file read-only and gathers the mark, the counts and the connection state
 * for a report.
 */
#include "daemon/forward/outbox.h"

#include <sqlite3.h>

namespace Zelvo::Analytics::Daemon {
namespace {

// Runs at each Open, so each statement must leave existing data alone. The CHECK allows a single
// state row, and INSERT OR IGNORE creates it with mark 0 the first time but keeps the stored mark
// afterwards.
constexpr const char* kCreateState = R"sql(
CREATE TABLE IF NOT EXISTS forward_state (
  id               INTEGER PRIMARY KEY CHECK (id = 1),
  forwarded_up_to  INTEGER NOT NULL,
  forwarded_at     TEXT NOT NULL DEFAULT '',
  connection       TEXT NOT NULL DEFAULT 'stopped',
  connection_since TEXT NOT NULL DEFAULT '',
  detail           TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO forward_state(id, forwarded_up_to) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS forward_set_aside (
  event_id  INTEGER PRIMARY KEY,
  reason    TEXT NOT NULL,
  at        TEXT NOT NULL
);
)sql";

// The previous stored record of the same session lets the collector keep each session's
// records in order whatever order the stream delivers them in.
constexpr const char* kAfter =
    "SELECT e.id, e.session_id, a.name, s.app_version, s.session_id, s.session_number, s.user_id, "
    "       s.os_version, s.environment, s.start_time, d.class_id, d.version, d.name, "
    "       e.position, (SELECT max(p.position) FROM events p "
    "                    WHERE p.session_id = e.session_id AND p.position < e.position), "
    "       e.event_time, e.record, e.received_at "
    "FROM events e JOIN sessions s ON s.id = e.session_id "
    "JOIN applications a ON a.id = s.app_id JOIN data_classes d ON d.id = e.data_class_id "
    "WHERE e.id > ?1 ORDER BY e.id LIMIT ?2";

// Gives an empty string for NULL. The length comes from sqlite3_column_bytes, so text with a zero
// byte inside is not cut short; it is asked after sqlite3_column_text, which may convert the value
// and change its size.
std::string Text(sqlite3_stmt* st, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, column)))
           : std::string();
}

// SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and run many times.
bool Prepare(sqlite3* db, const char* sql, sqlite3_stmt** st, std::string* error) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) == SQLITE_OK) {
    return true;
  }
  *error = sqlite3_errmsg(db);
  return false;
}

// The length is passed because a string_view need not end in a zero byte. SQLITE_TRANSIENT makes
// SQLite copy the text, so the caller's buffer may go away before the statement runs.
bool BindText(sqlite3_stmt* st, int i, std::string_view text) {
  return sqlite3_bind_text64(st, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

// Runs a statement that returns no row; false with the reason otherwise.
bool RunDone(sqlite3* db, sqlite3_stmt* st, std::string* error) {
  const int rc = sqlite3_step(st);
  // Reset on failure as well: it ends the statement's hold on the database and lets the next call
  // bind and run it again. The result of the step is kept in rc for the check below.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc == SQLITE_DONE) return true;
  *error = sqlite3_errmsg(db);
  return false;
}

}  // namespace

// Opens an existing database only: without SQLITE_OPEN_CREATE a missing file is an error, and
// SQLITE_OPEN_NOFOLLOW refuses a symbolic link. SQLITE_OPEN_NOMUTEX means that two threads must
// not use the connection at the same time.
std::unique_ptr<Outbox> Outbox::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Takes ownership before rc is checked, since SQLite usually gives a handle even when opening
  // fails. Each early return below then closes it through the destructor, after the error text has
  // been read from it.
  std::unique_ptr<Outbox> outbox(new Outbox(db));
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return nullptr;
  }
  // Other connections write to the same file; a locked database is retried for up to 5 seconds
  // before a call fails.
  sqlite3_busy_timeout(db, 5000);
  // The mark may be lost in a power cut (it is written without waiting for the disk): then
  // records are published again, and JetStream and the collector both drop repeats.
  char* message = nullptr;
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db, kCreateState, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = path + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return nullptr;
  }
  // Must come after kCreateState, because SQLite resolves table names while preparing and the
  // forward_ tables have to exist by then.
  if (!Prepare(db, kAfter, &outbox->after_, error) ||
      !Prepare(db, "SELECT forwarded_up_to FROM forward_state WHERE id = 1", &outbox->mark_,
               error) ||
      !Prepare(db,
               "UPDATE forward_state SET forwarded_up_to = ?1, forwarded_at = ?2 WHERE id = 1 "
               "AND forwarded_up_to < ?1",
               &outbox->setMark_, error) ||
      !Prepare(db,
               "UPDATE forward_state SET connection = ?1, detail = ?2, connection_since = ?3 "
               "WHERE id = 1",
               &outbox->setConnection_, error) ||
      !Prepare(db,
               "INSERT OR IGNORE INTO forward_set_aside(event_id, reason, at) VALUES (?1, ?2, ?3)",
               &outbox->setAside_, error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  return outbox;
}

// Also runs for an Outbox that Open gave up halfway. Finalizing or closing a null pointer does
// nothing, so statements not yet prepared must be null. They are finalized before the connection
// is closed.
Outbox::~Outbox() {
  sqlite3_finalize(after_);
  sqlite3_finalize(mark_);
  sqlite3_finalize(setMark_);
  sqlite3_finalize(setConnection_);
  sqlite3_finalize(setAside_);
  sqlite3_close_v2(db_);
}

// Returns 0 while nothing has been forwarded, and also when the row cannot be read.
std::int64_t Outbox::Mark() {
  std::int64_t mark = 0;
  if (sqlite3_step(mark_) == SQLITE_ROW) mark = sqlite3_column_int64(mark_, 0);
  // Without the reset the statement would stay open on its row and keep its read of the database
  // going.
  sqlite3_reset(mark_);
  return mark;
}

// Returns up to limit records with ids above after, lowest first. On a failure it sets *error and
// returns the rows read so far; on success *error is left as it was, so the caller must clear it
// beforehand to tell an empty outbox from an error. The column numbers below follow the order of
// kAfter's SELECT list.
std::vector<OutboxRecord> Outbox::After(std::int64_t after, std::size_t limit, std::string* error) {
  std::vector<OutboxRecord> out;
  sqlite3_bind_int64(after_, 1, after);
  sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
    OutboxRecord r;
    r.id = sqlite3_column_int64(after_, 0);
    // Column 1 is the numeric key of the sessions row; column 4 below is the session's own text
    // id.
    r.sessionRow = sqlite3_column_int64(after_, 1);
    r.application = Text(after_, 2);
    r.appVersion = Text(after_, 3);
    r.sessionId = Text(after_, 4);
    r.sessionNumber = sqlite3_column_int64(after_, 5);
    r.userId = Text(after_, 6);
    r.osVersion = Text(after_, 7);
    r.environment = Text(after_, 8);
    r.startTime = Text(after_, 9);
    r.dataClass = Text(after_, 10);
    r.dataClassVersion = Text(after_, 11);
    r.dataClassName = Text(after_, 12);
    r.recordNumber = sqlite3_column_int64(after_, 13);
    // NULL means that no earlier record of the session is stored, shown as -1 because 0 is a real
    // position. With positions 0, 1 and 4 stored, the values are -1, 0 and 1, so a gap does not
    // break the chain.
    r.previousRecord =
        sqlite3_column_type(after_, 14) == SQLITE_NULL ? -1 : sqlite3_column_int64(after_, 14);
    r.eventTime = Text(after_, 15);
    r.record = Text(after_, 16);
    r.storedAt = Text(after_, 17);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_reset(after_);
  sqlite3_clear_bindings(after_);
  return out;
}

// The row is keyed by message.firstId. Setting the same message aside again is ignored by the
// INSERT, which keeps the first reason and time; the call still succeeds, but *first is false
// because no row changed.
bool Outbox::SetAside(const ForwardMessage& message, std::string_view reason, std::string_view now,
                      bool* first, std::string* error) {
  sqlite3_bind_int64(setAside_, 1, message.firstId);
  BindText(setAside_, 2, reason);
  BindText(setAside_, 3, now);
  const bool ok = RunDone(db_, setAside_, error);
  *first = ok && sqlite3_changes(db_) > 0;
  return ok;
}

// The mark only moves forward: with 40 stored, an id of 40 or less matches no row, leaves the mark
// and its time alone and still returns true.
bool Outbox::SetMark(std::int64_t id, std::string_view now, std::string* error) {
  sqlite3_bind_int64(setMark_, 1, id);
  BindText(setMark_, 2, now);
  return RunDone(db_, setMark_, error);
}

// Overwrites the state, detail and time at each call, so repeating an unchanged state also
// restarts connection_since.
bool Outbox::SetConnection(std::string_view state, std::string_view detail, std::string_view now,
                           std::string* error) {
  BindText(setConnection_, 1, state);
  BindText(setConnection_, 2, detail);
  BindText(setConnection_, 3, now);
  return RunDone(db_, setConnection_, error);
}

namespace {

// The steps of reading the forwarding status; each error names the database file.
class StatusReader {
 public:
  // Keeps a reference to path and the bare pointers, so all three must outlive the reader.
  StatusReader(sqlite3* db, const std::string& path, std::string* error)
      : db_(db), path_(path), error_(error) {}

  // Runs `sql`, calling `onRow` for each row; false with the reason otherwise.
  template <typename OnRow>
  bool Query(const char* sql, OnRow&& onRow) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      *error_ = path_ + ": " + sqlite3_errmsg(db_);
      return false;
    }
    int step;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
    const bool ok = step == SQLITE_DONE;
    // The message is taken before the statement is finalized. A query without rows is no failure:
    // onRow is not called and the fields it would fill keep their values.
    if (!ok) *error_ = path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return ok;
  }

  // Whether the forwarder ever ran on this database; false if it is not the service's.
  bool FindTables(bool* hasState) {
    bool hasEvents = false;
    *hasState = false;
    // One query looks for both tables and gives a row for each that exists, in no set order, hence
    // the |= below. A missing forward_state only means that nothing was ever forwarded, while a
    // missing events table is an error.
    if (!Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
               "('events', 'forward_state')",
               [&](sqlite3_stmt* st) {
                 const std::string name = Text(st, 0);
                 hasEvents |= name == "events";
                 *hasState |= name == "forward_state";
               })) {
      return false;
    }
    if (!hasEvents) {
      *error_ = path_ + ": not a database of the service (no events table)";
      return false;
    }
    return true;
  }

  // Databases of services from before records were set aside have no such table.
  bool HasSetAsideTable() {
    bool found = false;
    Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'forward_set_aside'",
          [&](sqlite3_stmt*) { found = true; });
    return found;
  }

  bool ReadState(ForwardStatus* out) {
    return Query(
        "SELECT forwarded_up_to, forwarded_at, connection, connection_since, detail "
        "FROM forward_state WHERE id = 1",
        [&](sqlite3_stmt* st) {
          out->mark = sqlite3_column_int64(st, 0);
          out->forwardedAt = Text(st, 1);
          out->connection = Text(st, 2);
          out->connectionSince = Text(st, 3);
          out->detail = Text(st, 4);
        });
  }

  // The records stored after the mark, still to be forwarded.
  bool CountOutbox(ForwardStatus* out) {
    // Prepared here and not through Query because it binds a parameter. It uses out->mark, so
    // ReadState must have run first where there is a state: with mark 40 and events 38 to 45, the
    // count is 5.
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM events WHERE id > ?1", -1, &count, nullptr) !=
        SQLITE_OK) {
      *error_ = path_ + ": " + sqlite3_errmsg(db_);
      return false;
    }
    sqlite3_bind_int64(count, 1, out->mark);
    if (sqlite3_step(count) == SQLITE_ROW) out->outbox = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    return true;
  }

  // The consent's own mark, when consent was ever forwarded from this database.
  bool ReadConsent(ForwardStatus* out) {
    bool found = false;
    if (!Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
               "'forward_consent_state'",
               [&](sqlite3_stmt*) { found = true; })) {
      return false;
    }
    // No table is a normal result, and the consent fields stay as they were.
    if (!found) return true;
    out->consentForwarded = true;
    // Consent has a mark of its own over consent_history, so its backlog is counted apart from
    // that of the records.
    return Query(
        "SELECT (SELECT count(*) FROM consent_history WHERE id > s.forwarded_up_to), "
        "s.forwarded_at FROM forward_consent_state s WHERE s.id = 1",
        [&](sqlite3_stmt* st) {
          out->consentOutbox = sqlite3_column_int64(st, 0);
          out->consentForwardedAt = Text(st, 1);
        });
  }

  bool CountSetAside(ForwardStatus* out) {
    return Query("SELECT count(*) FROM forward_set_aside",
                 [&](sqlite3_stmt* st) { out->setAside = sqlite3_column_int64(st, 0); });
  }

  // The time and application of the last forwarded record.
  bool ReadLastRecord(ForwardStatus* out) {
    // The joined text is a temporary that lives until the end of this whole expression, so c_str()
    // stays valid while Query runs. If the event at the mark is no longer stored, no row comes
    // back and both fields stay unset.
    return Query(
        ("SELECT e.event_time, a.name FROM events e JOIN sessions s ON s.id = e.session_id "
         "JOIN applications a ON a.id = s.app_id WHERE e.id = " +
         std::to_string(out->mark))
            .c_str(),
        [&](sqlite3_stmt* st) {
          out->lastRecordTime = Text(st, 0);
          out->lastApplication = Text(st, 1);
        });
  }

 private:
  sqlite3* db_;
  const std::string& path_;
  std::string* error_;
};

}  // namespace

bool ReadForwardStatus(const std::string& path, ForwardStatus* status, std::string* error) {
  sqlite3* db = nullptr;
  // Read-only, so asking for the status does not create the forwarding tables or the file; the
  // steps below must cope with tables that are not there.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Made before rc is checked so that the handle of a failed open is closed too. A null handle is
  // skipped by unique_ptr.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    *error = path + ": cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  StatusReader reader(db, path, error);
  // Filled step by step and moved to *status only at the end, so a failure leaves the caller's
  // value untouched.
  ForwardStatus out;
  if (!reader.FindTables(&out.everForwarded)) return false;
  if (out.everForwarded && !reader.ReadState(&out)) return false;
  // The table is looked for first because preparing a count on a missing table would fail the
  // whole status.
  if (out.everForwarded && reader.HasSetAsideTable() && !reader.CountSetAside(&out)) return false;
  if (!reader.CountOutbox(&out)) return false;
  if (out.everForwarded && !reader.ReadConsent(&out)) return false;
  // With mark 0 there is no last forwarded record to look up.
  if (out.mark > 0 && !reader.ReadLastRecord(&out)) return false;
  *status = std::move(out);
  return true;
}

}  // namespace Zelvo::Analytics::Daemon
