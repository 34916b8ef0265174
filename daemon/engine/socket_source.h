// The event source of the Linux service: clients of a listening Unix socket, watched with
// epoll (level-triggered) and woken through an eventfd. A client is taken only when its
// credentials (SO_PEERCRED) are of this user or of root; its Peer is what they say. Running
// out of descriptors leaves new clients in the backlog for a moment.
#ifndef ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_
#define ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_

#include <memory>

#include "daemon/engine/event_source.h"

namespace Zelvo::Analytics::Daemon {

// listenFd: a listening, non-blocking stream socket; not owned.
std::unique_ptr<EventSource> MakeSocketSource(int listenFd);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_
