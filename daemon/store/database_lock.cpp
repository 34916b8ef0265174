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
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int lockErrno = errno;
    ::close(fd);
    *error = lockErrno == EWOULDBLOCK ? "another zelvo-analyticsd already uses the database " +
                                            database + " (" + path + " is locked)"
                                      : Platform::SystemErrorText("cannot lock " + path, lockErrno);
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
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);  // nobody holds it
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
