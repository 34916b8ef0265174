/*
 * Wraps one prepared SQLite statement so that a run reads as a chain: Run() clears the previous
 * run and sets the parameter counter back to 1, each Bind call fills the next parameter, and
 * Step() or Done() executes. Columns are read after a Step() that returned true and before the
 * next call that moves the statement. A failed call becomes a StorageError, whose code picks the
 * reason shown to the user.
 */
#include "daemon/store/sqlite_statement.h"

#include <sqlite3.h>

#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
    throw StorageError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::Run() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_ = 1;
  return *this;
}

Stmt& Stmt::Bind(std::wstring_view text) {
  return BindUtf8(Zelvo::Text::EncodeUtf8Replacing(text));
}

Stmt& Stmt::BindUtf8(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning; Bind above relies on it, as it
  // passes a temporary string.
  check(
      sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindUtf8Lent(std::string_view text) {
  check(sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::Bind(std::int64_t n) {
  check(sqlite3_bind_int64(stmt_, next_++, n));
  return *this;
}

Stmt& Stmt::BindNull() {
  check(sqlite3_bind_null(stmt_, next_++));
  return *this;
}

bool Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  // Message and code are taken before the reset, since a later call on the connection may replace
  // them.
  const std::string message = sqlite3_errmsg(db_);
  const int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw StorageError("step: " + message, code);
}

void Stmt::Done() {
  if (Step()) {
    sqlite3_reset(stmt_);
    throw StorageError("statement returned a row where none was expected");
  }
}

std::int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::wstring Stmt::Text(int column) const {
  return Zelvo::Text::DecodeUtf8Replacing(Utf8Text(column));
}

std::string Stmt::Utf8Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so the count is that of the UTF-8 form. A NULL column gives a
  // null pointer and reads as an empty string.
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

void Stmt::check(int rc) {
  if (rc != SQLITE_OK) throw StorageError(std::string("bind: ") + sqlite3_errmsg(db_), rc);
}

std::wstring StorageError::Reason() const {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  switch (code_ & 0xff) {
    case SQLITE_FULL:
      return L"the disk is full";
    case SQLITE_IOERR:
      return L"an I/O error";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return L"the database is locked by another program";
    case SQLITE_NOMEM:
      return L"out of memory";
    case SQLITE_READONLY:
      return L"the database is read-only";
    case SQLITE_CANTOPEN:
      return L"the database file cannot be opened";
    default:
      return L"the service could not write its database";
  }
}

}  // namespace Zelvo::Analytics::Daemon
