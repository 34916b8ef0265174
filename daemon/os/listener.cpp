#include "daemon/os/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/system_error.h"
#include "rpc/unix_address.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Platform::SystemErrorText;

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Creates each missing component of path with mode 0700.
bool MakeDirectories(const std::string& path, std::string* error) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = SystemErrorText("cannot create " + part, errno);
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
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = SystemErrorText(directory, errno);
      return false;
    }
    if (!MakeDirectories(directory, error)) return false;
    if (::lstat(directory.c_str(), &st) != 0) {
      *error = SystemErrorText(directory, errno);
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
  if ((st.st_mode & 077) != 0) {
    *error = directory + " has mode " + ModeText(st.st_mode) +
             "; it must be accessible by its owner only (chmod 700 " + directory + ")";
    return false;
  }
  return true;
}

// The lock: held for the life of the process. After locking, the path must still name the
// file we locked; otherwise an instance that was stopping removed it meanwhile, and we try
// again on the new file.
bool EndpointListener::lock(std::string* error) {
  for (int attempt = 0; attempt <= 10; ++attempt) {
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = SystemErrorText("cannot open " + lockPath_, errno);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      *error = e == EWOULDBLOCK ? "another zelvo-analyticsd already serves " + path_
                                : SystemErrorText("cannot lock " + lockPath_, e);
      return false;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(lockPath_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lockFd_ = fd;
      return true;
    }
    ::close(fd);
  }
  *error = "cannot take the lock " + lockPath_;
  return false;
}

std::unique_ptr<EndpointListener> EndpointListener::Reserve(const std::string& directory,
                                                            const std::string& name,
                                                            std::string* error) {
  std::unique_ptr<EndpointListener> listener(new EndpointListener());
  listener->path_ = directory + "/" + name;
  listener->lockPath_ = listener->path_ + ".lock";
  sockaddr_un address;
  socklen_t length;
  if (!Parlen::Wire::MakeUnixAddress(listener->path_, &address, &length)) {
    *error = "endpoint path is too long for a Unix socket: " + listener->path_;
    return nullptr;
  }
  if (!listener->lock(error)) return nullptr;
  return listener;
}

bool EndpointListener::Listen(std::string* error) {
  // We hold the lock, so no instance of ours listens there; the transport still refuses a
  // socket that something else answers on.
  Parlen::Wire::ListenOptions options;
  options.nonBlocking = true;
  fd_ = Parlen::Wire::ListenUnixSocket(path_, options, &bound_, error);
  return fd_ >= 0;
}

std::unique_ptr<EndpointListener> EndpointListener::Create(const std::string& directory,
                                                           const std::string& name,
                                                           std::string* error) {
  std::unique_ptr<EndpointListener> listener = Reserve(directory, name, error);
  if (listener && !listener->Listen(error)) return nullptr;
  return listener;
}

void EndpointListener::Close() {
  if (fd_ >= 0) {
    Parlen::Wire::RemoveSocketFile(path_, bound_);
    ::close(fd_);
    fd_ = -1;
  }
}

EndpointListener::~EndpointListener() {
  Close();
  if (lockFd_ >= 0) {
    // Removed while still locked, so that a starting instance either locked the old file
    // (and sees that it is gone) or creates a new one.
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
  }
}

}  // namespace Zelvo::Analytics::Daemon
