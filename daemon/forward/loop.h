// The outbox loop that a forwarding transport (daemon/forward/transport.h) runs in: a thread
// that reads the stored records after the forwarded-up-to mark (daemon/forward/outbox.h),
// hands them to the transport in order, moves the mark over what the receiver took, sets
// aside what it refused for good (Outbox::SetAside: counted by `forward status`, logged once,
// never sent again), and backs off while the receiver is away. Acknowledging an application never
// waits for it.
#ifndef ZELVO_DAEMON_FORWARD_LOOP_H_
#define ZELVO_DAEMON_FORWARD_LOOP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/forward/forwarder.h"
#include "daemon/forward/transport.h"

namespace Zelvo::Analytics::Daemon {

struct ForwardLoopSettings {
  std::string database;
  std::string machineId;          // the consent changes' machine, when the transport carries them
  std::size_t maxRecords = 2048;  // read from the outbox per send, before the transport's Fit
  std::size_t maxReadBytes = 4 << 20;  // and about this much record text at most
  // How often the outbox is read when it had nothing new, and the transport's own connection
  // state recorded while a send is in progress.
  std::chrono::milliseconds pollInterval{50};
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
};

// Opens the outbox and starts the thread. With more than one transport (each with its own
// connection), as many sends are in progress at once, each with the records after the one
// before; their outcomes are taken in that order, and a send that fails sends every record
// after the mark again. A send that delivered only part of its records (SendOutcome::delivered)
// moves the mark over that part. nullptr and the reason when the outbox cannot be opened.
std::unique_ptr<Forwarder> StartForwardLoop(
    const ForwardLoopSettings& settings, std::vector<std::unique_ptr<ForwardTransport>> transports,
    std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_LOOP_H_
