// The service's end of the endpoint: the endpoint directory, the one-instance lock and the
// listening Unix socket (made by the transport, rpc/unix_address.h).
#ifndef ZELVO_DAEMON_OS_LISTENER_H_
#define ZELVO_DAEMON_OS_LISTENER_H_

#include <sys/stat.h>

#include <memory>
#include <string>

namespace Zelvo::Analytics::Daemon {

// Makes sure directory can hold a private endpoint: creates it (and missing parents) with
// mode 0700 when absent; refuses one that is not a directory, is a symbolic link, belongs
// to another user or grants any access to group or others. False and the reason in *error.
bool PrepareEndpointDirectory(const std::string& directory, std::string* error);

// A listening socket at DIR/NAME, held by this process alone. The lock file DIR/NAME.lock
// tells a second instance that the endpoint is taken, and a socket file that nobody answers
// on any more (left by a service that died) is replaced. The socket file has mode 0600.
class EndpointListener {
 public:
  // Reserve() and Listen() in one.
  static std::unique_ptr<EndpointListener> Create(const std::string& directory,
                                                  const std::string& name, std::string* error);
  // Takes the lock of DIR/NAME without listening yet, so that a service can make sure of the
  // rest of what it needs before clients can connect.
  static std::unique_ptr<EndpointListener> Reserve(const std::string& directory,
                                                   const std::string& name, std::string* error);
  // Starts listening. False and the reason in *error when the socket cannot be made.
  bool Listen(std::string* error);
  // Stops listening and removes the socket and lock files, if they are still this
  // instance's.
  ~EndpointListener();
  EndpointListener(const EndpointListener&) = delete;
  EndpointListener& operator=(const EndpointListener&) = delete;

  // The listening socket, non-blocking; -1 before Listen().
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Stops listening early (new clients are refused, the socket file goes).
  void Close();

 private:
  EndpointListener() = default;
  bool lock(std::string* error);

  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
  std::string lockPath_;
  struct stat bound_ {};
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_OS_LISTENER_H_
