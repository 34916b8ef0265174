// What the service's engine (daemon/engine/server.h) needs from the command side
// (daemon/commands/analytics_service.h): the state of one client, a reply, and the handler
// interface.
#ifndef ZELVO_DAEMON_ENGINE_REQUEST_HANDLER_H_
#define ZELVO_DAEMON_ENGINE_REQUEST_HANDLER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

// The peer's credentials, as the kernel gave them when it connected (Linux: SO_PEERCRED;
// Windows: the pipe client's process id, uid and gid 0, the user having been checked by its
// token's SID before anything was read).
struct Peer {
  pid_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// One client connection as the command side sees it. Only one request of a connection is
// handled at a time, so the state needs no lock.
struct ClientState {
  Peer peer;
  // Set by an acknowledged handshake: the application's name as it introduced itself.
  bool connected = false;
  std::wstring appName;
};

struct Reply {
  std::int32_t status = 0;  // 0: done; otherwise the result code of the error
  std::wstring text;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Whether the command writes the database and so must run on the storage thread. Those
  // that do not (the handshake, reading the consent, the privacy documents, refusals) are
  // answered on a worker thread.
  virtual bool NeedsStorage(const ClientState& client, std::wstring_view command) const = 0;

  // Answers one command. Never throws. Commands that need no storage may be handled on two
  // threads at once (for two different clients).
  virtual Reply Handle(ClientState* client, std::wstring_view command) noexcept = 0;
  // The same for a command that needs storage, with the bytes it arrived as (UTF-8; command
  // is their decoding), so that parts of it can be kept as they arrived.
  virtual Reply HandleReceived(ClientState* client, std::wstring_view command,
                               std::string_view received) noexcept {
    static_cast<void>(received);
    return Handle(client, command);
  }

  // The reply to a request that the server refuses before the handler sees it.
  enum class Rejection {
    kInvalidText,  // the command is not well-formed UTF-8
    kOverBudget,   // serving it would take more memory than the service's whole budget
  };
  virtual Reply RejectionReply(Rejection why) const = 0;

  // Commands that need storage are run in groups: BeginGroup(), Handle() for each, then
  // EndGroup(), which makes the group's work durable at once. The replies are sent only after
  // EndGroup(); when it returns false nothing of the group was kept, and each reply that
  // reported success is replaced by GroupFailedReply().
  virtual void BeginGroup() noexcept = 0;
  virtual bool EndGroup() noexcept = 0;
  virtual Reply GroupFailedReply() const = 0;
  // Called on the storage thread once a group's replies have gone to be sent: room for work
  // the group left that need not delay its replies.
  virtual void AfterGroup() noexcept {}

  // Called on the storage thread when no command has come for kIdleAfter after some were
  // served: room for housekeeping that should not delay a command. Returns false when its
  // work is not done yet; it is then called again after another kIdleAfter without commands.
  virtual bool Idle() noexcept { return true; }
  static constexpr std::chrono::milliseconds kIdleAfter{1000};
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_REQUEST_HANDLER_H_
