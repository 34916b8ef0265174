// One service per database: a lock file beside the database (analytics.db.lock), held for as
// long as the service runs. A second service on the same database is refused at start-up,
// whatever endpoint it was given. The lock file names the service that holds it ("PID
// VERSION"), for `zelvo-analytics status`.
#ifndef ZELVO_DAEMON_STORE_DATABASE_LOCK_H_
#define ZELVO_DAEMON_STORE_DATABASE_LOCK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

// The service that holds a database's lock, as its lock file names it.
struct DatabaseHolder {
  long pid = 0;
  std::string version;
  // Empty while the service can write its database; otherwise "cannot write (REASON) since
  // TIME".
  std::string writeState;
};

// The lock file's text: "PID VERSION\n", the write state and "\n" when there is one, then
// blanks up to kHolderRecordBytes. Always written whole at the start of the file, so that a
// change of the state needs no new block of a full disk.
constexpr std::size_t kHolderRecordBytes = 512;
std::string HolderRecordText(long pid, std::string_view writeState);
DatabaseHolder ReadHolderRecord(std::string_view text);

// Taking the service's lock, the same on every OS (database_lock_wait.cpp). A service holds
// the lock exclusively; Holder() takes it shared for a moment to see whether one does. A
// service that starts in that moment waits the reader out (kReaderWaitMs at most) instead of
// taking it for a second service.
enum class LockTry { kTaken, kBusy, kFailed };
// The OS's calls on one open lock file: one attempt at the lock without waiting, shared or
// exclusive (kFailed with the OS's error in *osError), and the release of a shared lock.
struct LockCalls {
  LockTry (*attempt)(std::intptr_t file, bool exclusive, int* osError);
  void (*releaseShared)(std::intptr_t file);
};
enum class LockOutcome {
  kTaken,
  kHeldByService,  // held exclusively: another service
  kHeldByReader,   // held shared for longer than kReaderWaitMs: not one of our probes
  kFailed,         // the OS refused an attempt: its error in *osError
};
constexpr int kReaderWaitMs = 2000;
LockOutcome TakeServiceLock(std::intptr_t file, const LockCalls& calls, int* osError);
// Why the lock of database (its lock file path) could not be had, for an outcome of
// kHeldByService or kHeldByReader.
std::string LockRefusalText(LockOutcome outcome, const std::string& database,
                            const std::string& path);

class DatabaseLock {
 public:
  // Takes the lock of database; nullptr and the reason in *error when another process holds
  // it or the lock file cannot be made. A reader that holds it shared for a moment (Holder)
  // is waited out, kReaderWaitMs at most; a service that holds it is refused at once. The
  // lock passes to a child made by fork() and ends with the last process that holds it
  // (database_lock.cpp: flock; Windows, database_lock_windows.cpp: LockFileEx, ended with
  // the process).
  static std::unique_ptr<DatabaseLock> Acquire(const std::string& database, std::string* error);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  const std::string& Path() const { return path_; }
  // Writes this process's pid, the service's version and the write state into the lock
  // file (again after the service has detached, which changes its pid).
  void RecordHolder();
  // Records why the service cannot write its database ("cannot write (REASON) since TIME"),
  // or that it can (empty), for `zelvo-analytics status`.
  void RecordWriteState(std::string state);

  // Who holds database's lock; nothing when no process does (or there is no lock file). It
  // tests the lock with a shared lock of its own for a moment, never waiting.
  static std::optional<DatabaseHolder> Holder(const std::string& database);

 private:
  DatabaseLock(std::intptr_t fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::intptr_t fd_;  // the locked file: a descriptor (POSIX), a HANDLE (Windows)
  std::string path_;
  std::string writeState_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORE_DATABASE_LOCK_H_
