// The transport on POSIX systems: a Unix-domain stream socket at DIR/NAME.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "rpc/endpoint.h"
#include "rpc/system_error.h"
#include "rpc/transport.h"
#include "rpc/unix_address.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // no such flag here: SO_NOSIGPIPE is set on the socket instead
#endif

namespace Zelvo::Parlen::Wire {
namespace {

int OpenSocket(bool nonBlocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC;
  if (nonBlocking) type |= SOCK_NONBLOCK;
  const int fd = ::socket(AF_UNIX, type, 0);
#ifdef SO_NOSIGPIPE
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits until fd is ready for events or the deadline passes.
IoStatus WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, deadline.RemainingMs());
    if (ready > 0) return IoStatus::kOk;  // errors and hang-ups show in the next call
    if (ready == 0) return IoStatus::kTimedOut;
    if (errno != EINTR) return IoStatus::kBroken;
  }
}

class PosixConnection final : public Connection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { CloseFd(fd_); }

  IoStatus WriteAll(std::string_view data, Deadline deadline) override {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      if (shutdown_.load(std::memory_order_relaxed)) return IoStatus::kBroken;
      // MSG_NOSIGNAL: a peer that has gone gives EPIPE here, never SIGPIPE to the process.
      const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const IoStatus waited = WaitFor(fd_, POLLOUT, deadline);
        if (waited != IoStatus::kOk) return waited;
        continue;
      }
      return IoStatus::kBroken;
    }
    return IoStatus::kOk;
  }

  IoStatus ReadSome(char* buffer, std::size_t size, std::size_t* got, Deadline deadline) override {
    *got = 0;
    for (;;) {
      if (shutdown_.load(std::memory_order_relaxed)) return IoStatus::kBroken;
      const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return IoStatus::kOk;
      }
      if (n == 0) {
        return shutdown_.load(std::memory_order_relaxed) ? IoStatus::kBroken : IoStatus::kClosed;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const IoStatus waited = WaitFor(fd_, POLLIN, deadline);
        if (waited != IoStatus::kOk) return waited;
        continue;
      }
      return IoStatus::kBroken;
    }
  }

  void Shutdown() override {
    shutdown_.store(true, std::memory_order_relaxed);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> shutdown_{false};
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, int wakeRead, int wakeWrite, std::string path, const struct stat& bound)
      : fd_(fd),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        path_(std::move(path)),
        bound_(bound) {}

  ~PosixListener() override {
    Shutdown();
    CloseFd(fd_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
  }

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      // The wake pipe is never drained, so every waiting thread sees it.
      if (p[0].revents != 0) return nullptr;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return std::make_unique<PosixConnection>(client);
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;  // another thread took it, or the client gave up
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors or memory for now: wait a little rather than spin or give up.
          pollfd wake{wakeRead_, POLLIN, 0};
          if (::poll(&wake, 1, 50) > 0) return nullptr;
          continue;
        }
        default:
          return nullptr;
      }
    }
  }

  bool HasWaitingClients() override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(shutdownMutex_);
    if (shutDown_) return;
    shutDown_ = true;
    // New clients are refused from now on (the socket file goes, and a client that still
    // holds the path gets ECONNREFUSED); waiting Accept() calls return.
    RemoveSocketFile(path_, bound_);
    ::shutdown(fd_, SHUT_RDWR);
    const char byte = 1;
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  const std::string path_;
  const struct stat bound_;
  std::mutex shutdownMutex_;
  bool shutDown_ = false;
};

// True when a socket file at path exists but nobody accepts on it any more.
bool IsStaleSocket(const std::string& path, const sockaddr_un& address, socklen_t length) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int probe = OpenSocket(false);
  if (probe < 0) return false;
  int result;
  do {
    result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  const bool stale = result != 0 && errno == ECONNREFUSED;
  CloseFd(probe);
  return stale;
}

}  // namespace

bool MakeUnixAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  ::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  ::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int ListenUnixSocket(const std::string& path, const ListenOptions& options, struct stat* bound,
                     std::string* error) {
  sockaddr_un sun;
  socklen_t length;
  if (!MakeUnixAddress(path, &sun, &length)) {
    *error = "endpoint path is empty or too long for a Unix socket: " + path;
    return -1;
  }
  const int fd = OpenSocket(options.nonBlocking);
  if (fd < 0) {
    *error = SystemErrorText("socket", errno);
    return -1;
  }
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sun), length);
  if (rc != 0 && errno == EADDRINUSE && IsStaleSocket(path, sun, length)) {
    ::unlink(path.c_str());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sun), length);
  }
  if (rc != 0) {
    const int e = errno;
    struct stat st;
    if (e != EADDRINUSE || ::lstat(path.c_str(), &st) != 0) {
      *error = SystemErrorText("bind " + path, e);
    } else if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
    } else {
      *error = "another service already listens on " + path;
    }
    CloseFd(fd);
    return -1;
  }
  if (::chmod(path.c_str(), options.allowOtherUsers ? 0666 : 0600) != 0 ||
      ::lstat(path.c_str(), bound) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *error = SystemErrorText("listen " + path, errno);
    ::unlink(path.c_str());
    CloseFd(fd);
    return -1;
  }
  return fd;
}

void RemoveSocketFile(const std::string& path, const struct stat& bound) {
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev &&
      now.st_ino == bound.st_ino) {
    ::unlink(path.c_str());
  }
}

std::unique_ptr<Listener> Listener::Create(const std::string& address, const ListenOptions& options,
                                           std::string* error) {
  // Accept() polls before it accepts, and several threads may wait at once.
  ListenOptions socketOptions = options;
  socketOptions.nonBlocking = true;
  struct stat bound;
  const int fd = ListenUnixSocket(address, socketOptions, &bound, error);
  if (fd < 0) return nullptr;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = SystemErrorText("pipe", errno);
    RemoveSocketFile(address, bound);
    CloseFd(fd);
    return nullptr;
  }
  return std::make_unique<PosixListener>(fd, wake[0], wake[1], address, bound);
}

ConnectStatus Connect(const std::string& address, Deadline deadline,
                      std::unique_ptr<Connection>* out, const ServerRule&) {
  out->reset();
  sockaddr_un sun;
  socklen_t length;
  if (!MakeUnixAddress(address, &sun, &length)) return ConnectStatus::kFailed;
  const int fd = OpenSocket(false);
  if (fd < 0) return ConnectStatus::kFailed;
  // A blocking connect waits while the listener's backlog is full; the send timeout bounds
  // that wait. Later I/O does not block (MSG_DONTWAIT), so the option matters only here.
  if (!deadline.IsNever()) {
    const int ms = std::max(1, deadline.RemainingMs());
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), length);
  int error = result == 0 ? 0 : errno;
  if (error == EINTR || error == EINPROGRESS || error == EALREADY) {
    // Interrupted: the connection goes on in the background; wait for its outcome.
    if (WaitFor(fd, POLLOUT, deadline) != IoStatus::kOk) {
      error = ETIMEDOUT;
    } else {
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  if (error != 0) {
    CloseFd(fd);
    switch (error) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
        return ConnectStatus::kNoService;
      case EACCES:
      case EPERM:
        return ConnectStatus::kAccessDenied;
      case EAGAIN:
      case ETIMEDOUT:
        return ConnectStatus::kTimedOut;
      default:
        return ConnectStatus::kFailed;
    }
  }
  // Talk only to a service of this user or of the system. The credentials are those the
  // server had when it called listen(), so a socket in a directory we trust that was
  // nevertheless set up by another user is refused.
  uid_t peer;
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    CloseFd(fd);
    return ConnectStatus::kAccessDenied;
  }
  peer = cred.uid;
#else
  gid_t group;
  if (::getpeereid(fd, &peer, &group) != 0) {
    CloseFd(fd);
    return ConnectStatus::kAccessDenied;
  }
#endif
  if (peer != 0 && peer != ::geteuid()) {
    CloseFd(fd);
    return ConnectStatus::kAccessDenied;
  }
  *out = std::make_unique<PosixConnection>(fd);
  return ConnectStatus::kOk;
}

std::optional<std::string> ReadEnv(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool WriteEnv(const char* name, const std::optional<std::string>& value) {
  return (value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0;
}

std::string EndpointAddress(std::string_view name) { return SocketPath(EndpointDirectory(), name); }

}  // namespace Zelvo::Parlen::Wire
