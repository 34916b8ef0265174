/*
 * Lets one process at a time use a database, through an flock on a file beside it. The lock lasts
 * as long as the returned object, so the holder must keep that while the database is in use.
 */
#include "daemon/database_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "rpc/system_error.h"

namespace Zelvo::Analytics::Daemon {

std::unique_ptr<DatabaseLock> DatabaseLock::Acquire(const std::string& database,
                                                    std::string* error) {
  std::string path = database + ".lock";
  // O_NOFOLLOW: a link planted in the database's directory cannot make us create or lock
  // another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error =
        Parlen::Wire::SystemErrorText(database + ": cannot create its lock file " + path, errno);
    return nullptr;
  }
  int rc;
  // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupted call is
  // repeated.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int lockErrno = errno;
    ::close(fd);
    *error = lockErrno == EWOULDBLOCK
                 ? "another zelvo-analyticsd already uses the database " + database + " (" + path +
                       " is locked)"
                 : Parlen::Wire::SystemErrorText("cannot lock " + path, lockErrno);
    return nullptr;
  }
  return std::unique_ptr<DatabaseLock>(new DatabaseLock(fd, std::move(path)));
}

// Closing the descriptor gives up the lock; the file itself stays.
DatabaseLock::~DatabaseLock() { ::close(fd_); }

}  // namespace Zelvo::Analytics::Daemon
