// The service's engine, the same on every platform: over an event source (event_source.h:
// epoll on Linux, named pipes on Windows) it reads and writes the clients' frames without
// blocking, on one loop thread; two worker threads decode requests and answer those needing
// no database writes, one for small requests and one for large ones, so that a small request
// never waits behind a large one; and one storage thread runs the commands writing the
// database in groups (one commit for all the commands that arrived while the previous group
// was being written), with housekeeping once it has been idle for a while.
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
//
// Slots: a process may hold maxConnectionsPerProcess connections. When all maxConnections are
// taken, a client of a process that holds fewer than another is still taken: the longest-idle
// connection of the process holding the most is closed for it (never one whose request is
// being served or whose reply is being sent), so that however many processes share the
// slots, a new one is served.
#ifndef ZELVO_DAEMON_ENGINE_SERVER_H_
#define ZELVO_DAEMON_ENGINE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/engine/event_source.h"
#include "daemon/engine/request_handler.h"

namespace Zelvo::Analytics::Daemon {

struct ServerOptions {
  // A connection that neither completes a request nor takes its reply for this long is
  // closed (not while the service is working on its request). Bytes of an unfinished
  // request do not count, so a client cannot hold a connection by trickling.
  std::chrono::milliseconds idleTimeout{30000};
  // The connections held at once; a client beyond them is closed as soon as it is accepted,
  // unless a slot is freed for it (above).
  std::size_t maxConnections = 1024;
  // Connections one process (by the pid the event source reports) may hold at once; a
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
  // Serves the clients of source; handler is not owned.
  Server(std::unique_ptr<EventSource> source, RequestHandler* handler,
         const ServerOptions& options);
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

#endif  // ZELVO_DAEMON_ENGINE_SERVER_H_
