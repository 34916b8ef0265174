// The service without forwarding: a build with no NATS client (Windows today).
#include "daemon/forward/forwarder.h"

namespace Zelvo::Analytics::Daemon {

bool ForwardingAvailable() { return false; }

std::unique_ptr<Forwarder> StartForwarder(const ForwardSettings&, std::string* error) {
  *error = "this zelvo-analyticsd is built without forwarding (no NATS client)";
  return nullptr;
}

}  // namespace Zelvo::Analytics::Daemon
