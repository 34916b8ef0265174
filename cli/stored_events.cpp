// "events": what the service stored, read from its database. The service's schema (version 1)
// has the tables applications, data_classes, data_class_fields, sessions, events and the
// view event_list, which joins an event with its application, session and data class.
#include "cli/stored_events.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/text.h"

namespace Zelvo {
namespace Cli {

namespace {

// The newest schema that this reader knows; a newer database is read as far as it can be.
constexpr int kKnownSchemaVersion = 1;
constexpr std::uint64_t kDefaultLimit = 50;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

std::string Column(sqlite3_stmt* st, int column) {
  const unsigned char* text = sqlite3_column_text(st, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// Binds an optional filter; an absent one binds NULL, which the statements read as "any".
void BindFilter(sqlite3_stmt* st, int index, const std::optional<std::string>& value) {
  if (value) {
    sqlite3_bind_text(st, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, index);
  }
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

int Fail(std::ostream& err, const std::string& text) {
  err << "zelvo-analytics: events: " << text << "\n";
  return kExitFailure;
}

int ShowSummary(sqlite3* db, const std::optional<std::string>& app, std::ostream& out,
                std::ostream& err) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT a.name, d.class_id, d.version, "
      "       (SELECT COUNT(*) FROM data_class_fields f WHERE f.data_class_id = d.id), "
      "       COUNT(e.id), COUNT(DISTINCT e.session_id) "
      "FROM data_classes d JOIN applications a ON a.id = d.app_id "
      "LEFT JOIN events e ON e.data_class_id = d.id "
      "WHERE ?1 IS NULL OR a.name = ?1 "
      "GROUP BY d.id ORDER BY a.name, d.class_id, d.registered_at";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return Fail(err, std::string("cannot read the database: ") + sqlite3_errmsg(db));
  }
  Stmt st(raw);
  BindFilter(st.get(), 1, app);
  // As for the events: all rows first, output once the read has ended.
  std::ostringstream text;
  text << Padded("application", 20) << " " << Padded("data class", 20) << " "
       << Padded("version", 8) << " " << Padded("fields", 6) << " " << Padded("events", 7) << " "
       << "sessions\n";
  std::size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    ++rows;
    text << Padded(Printable(Column(st.get(), 0)), 20) << " "
         << Padded(Printable(Column(st.get(), 1)), 20) << " "
         << Padded(Printable(Column(st.get(), 2)), 8) << " "
         << Padded(Printable(Column(st.get(), 3)), 6) << " "
         << Padded(Printable(Column(st.get(), 4)), 7) << " " << Printable(Column(st.get(), 5))
         << "\n";
  }
  if (rc != SQLITE_DONE) return Fail(err, std::string("reading failed: ") + sqlite3_errmsg(db));
  st.reset();
  out << text.str();
  if (rows == 0)
    out << "(no data classes registered" << (app ? " by this application" : "") << ")\n";
  return kExitSuccess;
}

}  // namespace

std::string DefaultDatabasePath(const char* xdgStateHome, const char* home) {
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    return std::string(xdgStateHome) + "/zelvo-analytics/analytics.db";
  }
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/state/zelvo-analytics/analytics.db";
  }
  return {};
}

int RunEvents(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::string path = inv.Get("db");
  if (path.empty()) {
    path = DefaultDatabasePath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (path.empty()) return Fail(err, "no database given (--db FILE) and no $HOME");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Fail(err, path + ": no database here (has the service run with it? see --db)");
  }

  std::uint64_t limit = kDefaultLimit;
  if (inv.Has("limit")) {
    auto parsed = ParseCount(inv.Get("limit"), 1000000000);
    if (!parsed) {
      err << "zelvo-analytics: events: --limit must be a positive number\n";
      return kExitUsage;
    }
    limit = *parsed;
  }
  const bool all = inv.Has("all");
  std::optional<std::string> app, dataClass, session;
  if (inv.Has("app")) app = inv.Get("app");
  if (inv.Has("data-class")) dataClass = inv.Get("data-class");
  if (inv.Has("session")) session = inv.Get("session");

  sqlite3* raw = nullptr;
  const int openRc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (openRc != SQLITE_OK) {
    return Fail(
        err, path + ": cannot be opened: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(openRc)));
  }
  // The service may be writing; a reader of a WAL database only waits for a moment.
  sqlite3_busy_timeout(db.get(), 5000);

  sqlite3_stmt* rawSt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &rawSt, nullptr) == SQLITE_OK) {
    Stmt st(rawSt);
    if (sqlite3_step(st.get()) == SQLITE_ROW) {
      const int version = sqlite3_column_int(st.get(), 0);
      if (version == 0) return Fail(err, path + ": not a database of the service (no schema)");
      if (version > kKnownSchemaVersion) {
        err << "zelvo-analytics: events: " << path << " has schema version " << version
            << "; this tool knows " << kKnownSchemaVersion << " (reading it all the same)\n";
      }
    }
  }

  if (inv.Has("summary")) return ShowSummary(db.get(), app, out, err);

  // The last `limit` matching events, oldest first.
  const char* sql =
      "SELECT id, application, session_id, position, data_class, data_class_version, "
      "       event_time, received_at, record FROM ("
      "  SELECT * FROM event_list "
      "  WHERE (?1 IS NULL OR application = ?1) AND (?2 IS NULL OR data_class = ?2) "
      "    AND (?3 IS NULL OR session_id = ?3) "
      "  ORDER BY id DESC LIMIT ?4) ORDER BY id";
  if (sqlite3_prepare_v2(db.get(), sql, -1, &rawSt, nullptr) != SQLITE_OK) {
    return Fail(err, path + ": cannot be read: " + sqlite3_errmsg(db.get()));
  }
  Stmt st(rawSt);
  BindFilter(st.get(), 1, app);
  BindFilter(st.get(), 2, dataClass);
  BindFilter(st.get(), 3, session);
  sqlite3_bind_int64(st.get(), 4, all ? -1 : static_cast<sqlite3_int64>(limit));

  // Every row is read, and the read transaction ended, before anything is written: a reader
  // stalled on a full pipe (a pager) must not hold a snapshot that keeps the service's
  // write-ahead log from being reset.
  const bool json = inv.Has("json");
  std::string text;
  std::size_t shown = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    ++shown;
    if (json) {
      text += Printable(Column(st.get(), 8), EscapeStyle::kJson);
      text += "\n";
      continue;
    }
    text += "#" + Printable(Column(st.get(), 0)) + "  " + Printable(Column(st.get(), 1)) + "  " +
            Printable(Column(st.get(), 4)) + " v" + Printable(Column(st.get(), 5)) + "  session " +
            Printable(Column(st.get(), 2)) + " #" + Printable(Column(st.get(), 3)) + "  DT " +
            Printable(Column(st.get(), 6)) + "  received " + Printable(Column(st.get(), 7)) +
            "\n    " + Printable(Column(st.get(), 8)) + "\n";
  }
  if (rc != SQLITE_DONE)
    return Fail(err, std::string("reading failed: ") + sqlite3_errmsg(db.get()));
  st.reset();
  db.reset();
  out << text;
  if (!json) {
    if (shown == 0) {
      out << "(no events stored" << (app || dataClass || session ? " that match" : "") << ")\n";
    } else if (!all && shown == limit) {
      out << "(the last " << shown << " events; --all shows every one)\n";
    }
  }
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
