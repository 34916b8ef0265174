#include "daemon/store/database_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/system_error.h"
#include "zelvo/analytics/Version.h"

namespace Zelvo::Analytics::Daemon {
namespace {

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

LockTry AttemptLock(std::intptr_t file, bool exclusive, int* osError) {
  if (Flock(static_cast<int>(file), exclusive ? LOCK_EX : LOCK_SH) == 0) return LockTry::kTaken;
  *osError = errno;
  return errno == EWOULDBLOCK ? LockTry::kBusy : LockTry::kFailed;
}

void ReleaseLock(std::intptr_t file) { Flock(static_cast<int>(file), LOCK_UN); }

constexpr LockCalls kFlock = {AttemptLock, ReleaseLock};

}  // namespace

std::unique_ptr<DatabaseLock> DatabaseLock::Acquire(const std::string& database,
                                                    std::string* error) {
  std::string path = database + ".lock";
  // O_NOFOLLOW: a link planted in the database's directory cannot make us create or lock
  // another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Platform::SystemErrorText(database + ": cannot create its lock file " + path, errno);
    return nullptr;
  }
  int lockErrno = 0;
  const LockOutcome outcome = TakeServiceLock(fd, kFlock, &lockErrno);
  if (outcome != LockOutcome::kTaken) {
    ::close(fd);
    *error = outcome == LockOutcome::kFailed
                 ? Platform::SystemErrorText("cannot lock " + path, lockErrno)
                 : LockRefusalText(outcome, database, path);
    return nullptr;
  }
  std::unique_ptr<DatabaseLock> lock(new DatabaseLock(fd, std::move(path)));
  lock->RecordHolder();
  return lock;
}

void DatabaseLock::RecordHolder() {
  // The record is a courtesy; the lock is what counts. Written over the old one in place, it
  // needs no new block of a full disk.
  const std::string text = HolderRecordText(static_cast<long>(::getpid()), writeState_);
  if (::pwrite(fd_, text.data(), text.size(), 0) < 0) return;
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return;
}

void DatabaseLock::RecordWriteState(std::string state) {
  writeState_ = std::move(state);
  RecordHolder();
}

std::optional<DatabaseHolder> DatabaseLock::Holder(const std::string& database) {
  const std::string path = database + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<DatabaseHolder> holder;
  // Shared: two readers do not stand in each other's way, and a service that starts meanwhile
  // waits this one out.
  if (Flock(fd, LOCK_SH) == 0) {
    Flock(fd, LOCK_UN);  // nobody holds it
  } else if (errno == EWOULDBLOCK) {
    char text[kHolderRecordBytes] = {};
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    holder = ReadHolderRecord(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::close(fd);
  return holder;
}

DatabaseLock::~DatabaseLock() { ::close(static_cast<int>(fd_)); }

}  // namespace Zelvo::Analytics::Daemon
