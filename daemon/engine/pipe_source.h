// The event source of the Windows service: the named pipe \\.\pipe\[PREFIX.]NAME, many
// overlapped instances of it on one I/O completion port, several always waiting for a client.
//
// The pipe's instances admit this user and the system only (their DACL), reject remote
// clients, and the first one is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so the name
// cannot be taken over from, or shared with, a process that already serves it. A client
// whose token is of another user (neither this one nor LocalSystem) is disconnected before
// anything of it is read; its Peer is its process id (uid and gid 0).
#ifndef ZELVO_DAEMON_ENGINE_PIPE_SOURCE_H_
#define ZELVO_DAEMON_ENGINE_PIPE_SOURCE_H_

#include <memory>
#include <string>

#include "daemon/engine/event_source.h"

namespace Zelvo::Analytics::Daemon {

// Creates the first instance of the pipe (a UTF-8 \\.\pipe\ name). nullptr and the reason in
// *error when that fails: "another zelvo-analyticsd already serves NAME" when the name is
// taken.
std::unique_ptr<EventSource> MakePipeSource(const std::string& pipeName, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_PIPE_SOURCE_H_
