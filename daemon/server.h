// The network side of the service: one thread with an epoll loop that accepts clients,
// reads and writes their frames without blocking, and one storage thread that runs the
// commands needing the database in groups (one commit for all the commands that arrived
// while the previous group was being written).
//
// A client that sends slowly, or reads its reply slowly, holds up nobody: its bytes wait in
// its own buffers. Each connection carries one request at a time, as the protocol has it.
#ifndef ZELVO_DAEMON_SERVER_H_
#define ZELVO_DAEMON_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/request_handler.h"

namespace Zelvo::Analytics::Daemon {

struct ServerOptions {
  // A connection that neither completes a request nor takes its reply for this long is
  // closed (not while the service is working on its request). Bytes of an unfinished
  // request do not count, so a client cannot hold a connection by trickling.
  std::chrono::milliseconds idleTimeout{30000};
  // Clients beyond this many are closed as soon as they are accepted.
  std::size_t maxConnections = 1024;
  // The most commands that one storage commit covers.
  std::size_t maxGroup = 64;
};

class Server {
 public:
  // listenFd: a listening, non-blocking stream socket. Neither it nor handler is owned.
  Server(int listenFd, RequestHandler* handler, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop(). Returns false and the reason in *error when the loop cannot be set
  // up. On Stop() it stops accepting, lets the requests in progress finish and answers
  // them, then closes every connection.
  bool Run(std::string* error);

  // Async-signal-safe; may be called before Run() or from any thread.
  void Stop() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_SERVER_H_
