// The local transport of the Parlen RPC protocol: a Unix-domain stream socket on POSIX
// systems (transport_posix.cpp), a byte-mode named pipe on Windows (transport_windows.cpp).
//
// The client library connects with Connect(); the service and the test server listen with
// Listener. Both sides then move frames with Connection::ReadFrame and WriteAll. Addresses are
// the UTF-8 strings of EndpointAddress() (rpc/endpoint.h).
#ifndef ZELVO_PARLEN_RPC_TRANSPORT_H_
#define ZELVO_PARLEN_RPC_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/wire.h"

namespace Zelvo::Parlen::Wire {

using Clock = std::chrono::steady_clock;

// The moment an operation must be done by; Deadline::Never() waits for ever.
class Deadline {
 public:
  static Deadline Never() { return Deadline(); }
  static Deadline After(std::chrono::milliseconds timeout) {
    return Deadline(Clock::now() + timeout);
  }
  bool IsNever() const { return never_; }
  // Milliseconds left, 0 once passed, -1 for Never (the convention of poll()).
  int RemainingMs() const;

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : never_(false), at_(at) {}
  bool never_ = true;
  Clock::time_point at_{};
};

enum class IoStatus {
  kOk,
  kClosed,    // the peer closed the connection (end of stream)
  kBroken,    // any other I/O error, or Shutdown() was called
  kTimedOut,  // the deadline passed
  kOversize,  // ReadFrame: the peer announced a body longer than the reader takes
};

// One connected stream. Not thread-safe, except that Shutdown() may be called from any thread
// to make a blocked or later read or write fail with kBroken.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of data.
  virtual IoStatus WriteAll(std::string_view data, Deadline deadline) = 0;
  // Reads at least one and at most size bytes into buffer; *got is the count read.
  virtual IoStatus ReadSome(char* buffer, std::size_t size, std::size_t* got,
                            Deadline deadline) = 0;
  virtual void Shutdown() = 0;

  // Reads one frame and replaces *body with its body. kClosed only when the stream ended
  // cleanly between frames; an end inside a frame is kBroken. A frame that announces a body
  // longer than maxBody (at most kMaxFrameBody counts) gives kOversize: nothing of its body
  // has been read or allocated, and the connection should be closed.
  IoStatus ReadFrame(std::string* body, Deadline deadline, std::size_t maxBody = kMaxFrameBody);

 protected:
  Connection() = default;

 private:
  std::string buffered_;  // bytes read past the end of the last frame
};

// Result codes of Connect, the same numbers the client library returns.
enum class ConnectStatus {
  kOk,
  kNoService,     // nothing listens there (no socket or pipe, connection refused)
  kAccessDenied,  // permissions, or the peer is neither this user nor the system
  kTimedOut,      // every pipe instance stayed busy, or the socket's backlog stayed full
  kFailed,        // anything else (address too long, out of descriptors, ...)
};

// What a client asks of the server beyond its user.
struct ServerRule {
  // Windows: the file name of the program serving the pipe, without ".exe" and compared
  // without regard to case ("zelvo-analyticsd"); a server in the calling process itself is
  // accepted too. Empty: any program. POSIX: not checked (the socket's directory and file
  // are this user's alone, and the peer's user is checked).
  std::string program;
  // Set to why the server was refused, when Connect returns kAccessDenied for it.
  std::string* refusal = nullptr;
};

// Connects to the endpoint at address and checks the peer: the server must run as this user
// or as the system (POSIX: uid 0 or our effective uid; Windows: our user or LocalSystem), and
// follow rule. Nothing is sent before the checks have passed.
ConnectStatus Connect(const std::string& address, Deadline deadline,
                      std::unique_ptr<Connection>* out, const ServerRule& rule = ServerRule());

struct ListenOptions {
  // POSIX: the socket file's mode is 0666 instead of 0600. Windows: the pipe grants read and
  // write to every authenticated local user instead of the default security. For a service
  // that serves the applications of every user.
  bool allowOtherUsers = false;
  // POSIX: the listening socket does not block in accept(), for a caller that waits on it in
  // an event loop of its own (ListenUnixSocket in rpc/unix_address.h). A Listener always
  // listens this way; the option matters only there.
  bool nonBlocking = false;
};

// Listens on one endpoint. Accept() may be called from several threads at once; Shutdown()
// from any thread wakes them all. The destructor stops listening and removes the socket file.
class Listener {
 public:
  // Starts listening at address. On failure returns nullptr and a system error text in
  // *error. A POSIX socket file that nobody answers on any more is replaced; a live one is
  // not. On Windows the first pipe instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so
  // a name that another process already serves fails.
  static std::unique_ptr<Listener> Create(const std::string& address, const ListenOptions& options,
                                          std::string* error);

  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next client; nullptr once Shutdown() was called (or on a listening error).
  virtual std::unique_ptr<Connection> Accept() = 0;
  virtual void Shutdown() = 0;
  // True while a client has connected that no Accept() has taken yet.
  virtual bool HasWaitingClients() = 0;

 protected:
  Listener() = default;
};

// This process's environment, in UTF-8. ReadEnv gives nullopt when the variable is not set;
// WriteEnv with nullopt removes it.
std::optional<std::string> ReadEnv(const char* name);
bool WriteEnv(const char* name, const std::optional<std::string>& value);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_PARLEN_RPC_TRANSPORT_H_
