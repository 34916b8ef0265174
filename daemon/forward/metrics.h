// The service's metrics and health over HTTP (--metrics): forwarding's outbox, mark, records
// set aside, publishes and connection, read from the database and the forwarder at each
// request. Built where the project's HTTP server is (http/); elsewhere --metrics is refused.
#ifndef ZELVO_DAEMON_FORWARD_METRICS_H_
#define ZELVO_DAEMON_FORWARD_METRICS_H_

#include <memory>
#include <string>

#include "daemon/forward/forwarder.h"

namespace Zelvo::Analytics::Daemon {

class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
};

// Serves GET /metrics and GET /health on address (HOST:PORT, loopback only) until the result
// is destroyed. forwarder may be null (no forwarding: the outbox still shows). nullptr and
// *error when the address is not one or cannot be bound, or this build serves no HTTP.
std::unique_ptr<MetricsServer> ServeMetrics(const std::string& address, const std::string& database,
                                            const Forwarder* forwarder, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_METRICS_H_
