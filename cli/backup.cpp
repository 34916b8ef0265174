// "backup": a consistent copy of the service's database while the service runs, with
// SQLite's online backup. The database is read in WAL mode, so the copy is one snapshot and
// the service goes on committing meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/options.h"
#include "cli/text.h"
#include "daemon/store/paths.h"

namespace Zelvo {
namespace Cli {
namespace {

// Closes a connection when it goes.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

int Fail(std::ostream& err, const std::string& text, int status) {
  err << "zelvo-analytics: backup: " << text << "\n";
  return status;
}

std::string SqliteError(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// The schema version of the service's database source, open in db; 0 for another file.
// The exit status, with the reason written to err, when it is not one.
int CheckSchema(sqlite3* db, const std::string& source, int* schema, std::ostream& err) {
  sqlite3_stmt* version = nullptr;
  const int read = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
  if (read == SQLITE_OK && sqlite3_step(version) == SQLITE_ROW)
    *schema = sqlite3_column_int(version, 0);
  sqlite3_finalize(version);
  if (read == SQLITE_OK && *schema > 0) return kExitSuccess;
  return Fail(err,
              Printable(source) + ": not a database of the service" +
                  (read != SQLITE_OK ? ": " + SqliteError(db) : std::string()),
              kExitUsage);
}

// Opens source, the service's database, to be read into from, and reads its schema version
// into *schema: kExitSuccess, or the exit status with the reason written to err.
int OpenSource(const std::string& source, Connection* from, int* schema, std::ostream& err) {
  std::string error;
  const int readable = OpenInputDescriptor(source, &error);
  if (readable < 0) return Fail(err, error, kExitUsage);
  ::close(readable);
  if (sqlite3_open_v2(source.c_str(), &from->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return Fail(err, Printable(source) + ": cannot be opened: " + SqliteError(from->db),
                kExitUsage);
  }
  sqlite3_busy_timeout(from->db, 5000);
  // The service's databases carry their schema version; another file is not copied.
  return CheckSchema(from->db, source, schema, err);
}

// Copies the database open in from into copy, a new empty file; why it failed in *why.
bool CopyInto(sqlite3* from, const std::string& copy, std::string* why) {
  Connection to;
  if (sqlite3_open_v2(copy.c_str(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *why = SqliteError(to.db);
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from, "main");
  if (backup == nullptr) {
    *why = SqliteError(to.db);
    return false;
  }
  int rc;
  // A page at a time would see the service's commits and start again; all at once, with a
  // pause while the service holds a lock.
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sqlite3_backup_finish(backup);
  // A copy put back numbers its next consent changes as changes the fleet may already have:
  // without the consent's forwarding state it forwards them under a new name.
  if (rc == SQLITE_DONE && sqlite3_exec(to.db, "DROP TABLE IF EXISTS forward_consent_state",
                                        nullptr, nullptr, nullptr) == SQLITE_OK) {
    return true;
  }
  *why = SqliteError(to.db);
  return false;
}

}  // namespace

int RunBackup(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::string source = inv.Get("db");
  if (source.empty()) source = Analytics::Daemon::DefaultDatabasePath();
  const std::string& copy = inv.arguments[0];
  if (source.empty()) {
    return Fail(err, "no database given (--db FILE), and no default: HOME is not set", kExitUsage);
  }
  Connection from;
  int schema = 0;
  const int opened = OpenSource(source, &from, &schema, err);
  if (opened != kExitSuccess) return opened;
  // The copy is made new, for this user alone: an existing file is never overwritten.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    // The C library's text: errno here is its own on Windows too.
    return Fail(err, Printable(copy) + ": cannot be created: " + std::strerror(errno), kExitUsage);
  }
  ::close(fd);
  std::string why;
  if (!CopyInto(from.db, copy, &why)) {
    // Closed by now, so that it can go on Windows too.
    ::unlink(copy.c_str());
    return Fail(err, "copying " + Printable(source) + " failed: " + why, kExitFailure);
  }
  out << "Backed up " << Printable(source) << " (schema " << schema << ") to " << Printable(copy)
      << "\n";
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
