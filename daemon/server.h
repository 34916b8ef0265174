// The network side of the service: one thread with an epoll loop that accepts clients and
// reads and writes their frames without blocking; two worker threads that decode requests
// and answer those needing no database writes, one for small requests and one for large
// ones, so that a small request never waits behind a large one; and one storage thread that
// runs the commands writing the database in groups (one commit for all the commands that
// arrived while the previous group was being written).
//
// A client that sends slowly, or reads its reply slowly, holds up nobody: its bytes wait in
// its own buffers. Each connection carries one request at a time, as the protocol has it, so
// a client that does not read its reply is not read from either.
//
// Memory: every byte buffered for requests and replies, and an estimate of what serving each
// request in progress takes (its decoded text and its parsed document), count against one
// budget. A request or a read that does not fit makes room by closing the connection that
// holds the most (said in the log); when nothing can be closed, that connection is not read
// until memory is given back. A request that alone needs more than the budget is refused.
// Running out of memory while serving one connection closes that connection only.
#ifndef ZELVO_DAEMON_SERVER_H_
#define ZELVO_DAEMON_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/memory_budget.h"
#include "daemon/request_handler.h"

namespace Zelvo::Analytics::Daemon {

struct ServerOptions {
  // A connection that neither completes a request nor takes its reply for this long is
  // closed (not while the service is working on its request). Bytes of an unfinished
  // request do not count, so a client cannot hold a connection by trickling.
  std::chrono::milliseconds idleTimeout{30000};
  // Clients beyond this many are closed as soon as they are accepted.
  std::size_t maxConnections = 1024;
  // Connections one process (by the pid of the socket's credentials) may hold at once; a
  // process past it has its new connections closed, others are not affected.
  std::size_t maxConnectionsPerProcess = 64;
  // The memory budget (see above), in bytes. The default lets one request of the largest
  // size (64 MiB, about 1.1 GiB to serve) be served while others are buffered.
  std::size_t maxMemory = std::size_t{2048} * 1024 * 1024;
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
