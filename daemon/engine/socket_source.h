// The event source of the Linux service: clients of a listening Unix socket, watched with
// epoll (level-triggered) and woken through an eventfd. A client is taken only when its
// credentials (SO_PEERCRED) are of this user or of root; its Peer is what they say. Running
// out of descriptors leaves new clients in the backlog for a moment.
#ifndef ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_
#define ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_

#include <signal.h>

#include <memory>

#include "daemon/engine/event_source.h"

namespace Zelvo::Analytics::Daemon {

// listenFd: a listening, non-blocking stream socket; not owned. waitMask, when given, is the
// thread's signal mask while it waits for events (epoll_pwait) and only then: a program that
// blocks its stop signals everywhere else takes them in the loop alone, never in a worker or
// in the moment between a check of its stop flag and the wait.
std::unique_ptr<EventSource> MakeSocketSource(int listenFd, const sigset_t* waitMask = nullptr);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_SOCKET_SOURCE_H_
