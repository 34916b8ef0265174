// The network side of the service on Windows: the named pipe \\.\pipe\[PREFIX.]NAME, served
// by one thread with an I/O completion port over many overlapped pipe instances, and the
// same storage thread and command groups as the Linux server (daemon/server.h), with the
// same options and limits.
//
// The pipe's instances admit this user and the system only (their DACL), reject remote
// clients, and the first one is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so the name
// cannot be taken over from, or shared with, a process that already serves it. A client
// whose token is of another user (neither this one nor LocalSystem) is disconnected before
// anything of it is read.
#ifndef ZELVO_DAEMON_PIPE_SERVER_H_
#define ZELVO_DAEMON_PIPE_SERVER_H_

#include <memory>
#include <string>

#include "daemon/engine/request_handler.h"
#include "daemon/engine/server.h"

namespace Zelvo::Analytics::Daemon {

class PipeServer {
 public:
  // Creates the first instance of the pipe (a UTF-8 \\.\pipe\ name). nullptr and the reason
  // in *error when that fails: "another zelvo-analyticsd already serves NAME" when the name
  // is taken. handler is not owned.
  static std::unique_ptr<PipeServer> Create(const std::string& pipeName, RequestHandler* handler,
                                            const ServerOptions& options, std::string* error);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& PipeName() const;

  // Serves until Stop(), as Server::Run does: on Stop() it stops taking clients, answers the
  // requests in progress, then closes every connection.
  bool Run(std::string* error);
  // May be called from any thread (a console control handler among them), before Run() too.
  void Stop() noexcept;

  struct State;

 private:
  explicit PipeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_PIPE_SERVER_H_
