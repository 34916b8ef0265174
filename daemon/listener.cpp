/*
 * Sets up a Unix stream socket that one instance at a time serves, and removes it again at the
 * end. Create does not check the directory itself, so PrepareEndpointDirectory has to succeed
 * first. Create then takes a lock file, clears a dead socket, binds and listens; the object it
 * returns owns both the lock and the socket descriptor. Failures come back as text in *error.
 * Teardown runs in reverse: the socket file goes first, the lock last.
 */
#include "daemon/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "rpc/unix_address.h"

namespace Zelvo::Analytics::Daemon {
namespace {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + ::strerror(error);
}

// The mask drops the file type bits: a directory's st_mode of 040755 gives "0755".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Creates each missing component of path with mode 0700.
bool MakeDirectories(const std::string& path, std::string* error) {
  // Starting at 1 skips the leading slash of an absolute path: "/run/a" makes "/run", then
  // "/run/a". The last component has no slash after it, so the end of the string counts as one.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    // EEXIST also covers another process creating the same component at this moment.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = ErrnoText("cannot create " + part, errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PrepareEndpointDirectory(const std::string& directory, std::string* error) {
  if (directory.empty()) {
    *error = "the endpoint directory is empty";
    return false;
  }
  struct stat st;
  // lstat, not stat: stat would follow a symbolic link and the link test below could never be
  // true.
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = ErrnoText(directory, errno);
      return false;
    }
    if (!MakeDirectories(directory, error)) return false;
    // Read again, so that the checks below also cover a directory made just now, by us or by
    // someone else.
    if (::lstat(directory.c_str(), &st) != 0) {
      *error = ErrnoText(directory, errno);
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    *error = directory + " is a symbolic link; the endpoint directory must be a real directory";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = directory + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = directory + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (" +
             std::to_string(::geteuid()) + ")";
    return false;
  }
  // Any group or other bit refuses the directory: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    *error = directory + " has mode " + ModeText(st.st_mode) +
             "; it must be accessible by its owner only (chmod 700 " + directory + ")";
    return false;
  }
  return true;
}

std::unique_ptr<EndpointListener> EndpointListener::Create(const std::string& directory,
                                                           const std::string& name,
                                                           std::string* error) {
  // Created first, so that each early return below runs the destructor, which gives back whatever
  // was taken up to then.
  std::unique_ptr<EndpointListener> listener(new EndpointListener());
  listener->path_ = directory + "/" + name;
  listener->lockPath_ = listener->path_ + ".lock";
  const std::string& path = listener->path_;

  sockaddr_un address;
  socklen_t length;
  // Checked before the lock is opened, so a path that is too long leaves no lock file behind.
  if (!Parlen::Wire::MakeUnixAddress(path, &address, &length)) {
    *error = "endpoint path is too long for a Unix socket: " + path;
    return nullptr;
  }

  // The lock: held for the life of the process. After locking, the path must still name the
  // file we locked; otherwise an instance that was stopping removed it meanwhile, and we try
  // again on the new file.
  for (int attempt = 0;; ++attempt) {
    // O_CLOEXEC matters for the lock: a program that inherited this descriptor would keep the
    // flock alive after we are gone.
    const int fd =
        ::open(listener->lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = ErrnoText("cannot open " + listener->lockPath_, errno);
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved because close() may change errno.
      const int e = errno;
      ::close(fd);
      *error = e == EWOULDBLOCK ? "another zelvo-analyticsd already serves " + path
                                : ErrnoText("cannot lock " + listener->lockPath_, e);
      return nullptr;
    }
    struct stat held, named;
    // For example, we open inode 7, its owner unlinks it and exits, and we lock 7. A third
    // instance can now create and lock inode 9 under the same name. Both would hold "the" lock, so
    // a mismatch or a missing name sends us round again.
    if (::fstat(fd, &held) == 0 && ::lstat(listener->lockPath_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      listener->lockFd_ = fd;
      break;
    }
    ::close(fd);
    if (attempt == 10) {
      *error = "cannot take the lock " + listener->lockPath_;
      return nullptr;
    }
  }

  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    // Only a socket may be replaced; a regular file or a link at this path is left alone.
    if (!S_ISSOCK(existing.st_mode)) {
      *error = path + " exists and is not a socket";
      return nullptr;
    }
    // We hold the lock, so no instance of ours listens there; still, something else may.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      *error = ErrnoText("socket", errno);
      return nullptr;
    }
    int rc;
    do {
      rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    // errno means something only after a failed connect, and the close() that follows may
    // overwrite it.
    const int e = rc == 0 ? 0 : errno;
    ::close(probe);
    if (rc == 0) {
      *error = "another service already listens on " + path;
      return nullptr;
    }
    // A refused connection means that the file is there but nobody listens, so it is stale. With
    // other errors, such as EACCES, a live service cannot be ruled out and the file stays.
    if (e != ECONNREFUSED) {
      *error = ErrnoText("cannot probe " + path, e);
      return nullptr;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = ErrnoText("cannot remove the stale socket " + path, errno);
      return nullptr;
    }
  }

  listener->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener->fd_ < 0) {
    *error = ErrnoText("socket", errno);
    return nullptr;
  }
  // The file is created with the umask's mode; it is set to 0600 before listen(), so nobody
  // else can connect in between.
  if (::bind(listener->fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *error = ErrnoText("cannot bind " + path, errno);
    return nullptr;
  }
  struct stat bound;
  // The file's identity is not recorded yet, so Close() could not recognise it as ours; a failure
  // here has to unlink it directly.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    *error = ErrnoText("cannot set the mode of " + path, errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  listener->socketDev_ = bound.st_dev;
  listener->socketIno_ = bound.st_ino;
  if (::listen(listener->fd_, SOMAXCONN) != 0) {
    *error = ErrnoText("cannot listen on " + path, errno);
    listener->Close();
    return nullptr;
  }
  return listener;
}

// Can be called more than once; fd_ at -1 makes later calls do nothing. The path is unlinked only
// while it still names the inode that Create bound, so a socket that someone else has since put
// there survives. The lock stays held until the destructor.
void EndpointListener::Close() {
  if (fd_ >= 0) {
    struct stat now;
    if (socketIno_ != 0 && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == socketDev_ &&
        now.st_ino == socketIno_) {
      ::unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }
}

EndpointListener::~EndpointListener() {
  // Before the lock is released: a successor cannot yet have bound its own socket at this path.
  Close();
  if (lockFd_ >= 0) {
    // Removed while still locked, so that a starting instance either locked the old file
    // (and sees that it is gone) or creates a new one.
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
  }
}

}  // namespace Zelvo::Analytics::Daemon
