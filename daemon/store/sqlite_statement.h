// A prepared SQLite statement with bound parameters, shared by the service's storage and the
// read-only queries of its database. Failures throw StorageError.
#ifndef ZELVO_DAEMON_STORE_SQLITE_STATEMENT_H_
#define ZELVO_DAEMON_STORE_SQLITE_STATEMENT_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace Zelvo::Analytics::Daemon {

class StorageError : public std::runtime_error {
 public:
  // code: SQLite's result code of the failure (SQLITE_FULL, an SQLITE_IOERR_..., SQLITE_BUSY).
  explicit StorageError(const std::string& what, int code = 1)
      : std::runtime_error(what), code_(code) {}
  int Code() const noexcept { return code_; }
  // Why the database could not be written, for a reply and the log: "the disk is full", "an
  // I/O error", "the database is locked by another program", "out of memory", ...
  std::wstring Reason() const;

 private:
  int code_;
};

// One statement, prepared once; each Run() starts it afresh with no parameters bound.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Starts a new run of the statement; the Bind calls then fill ?1, ?2, ... in order.
  Stmt& Run();
  Stmt& Bind(std::wstring_view text);
  Stmt& BindUtf8(std::string_view text);
  // The same for text that stays as it is until the statement has run (Done, or the last
  // Step): it is not copied.
  Stmt& BindUtf8Lent(std::string_view text);
  Stmt& Bind(std::int64_t n);
  Stmt& BindNull();
  // True while a row is available.
  bool Step();
  // Runs a statement that returns no row.
  void Done();
  std::int64_t Int(int column) const;
  std::wstring Text(int column) const;
  std::string Utf8Text(int column) const;
  void Reset();

 private:
  void check(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORE_SQLITE_STATEMENT_H_
