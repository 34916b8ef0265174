/*
 * Stands in for the HTTP server in builds without it: every call fails with a fixed reason.
 */
#include "daemon/forward/metrics.h"

namespace Zelvo::Analytics::Daemon {

std::unique_ptr<MetricsServer> ServeMetrics(const std::string&, const std::string&,
                                            const Forwarder*, std::string* error) {
  *error = "this build serves no metrics (it was built without cpp-httplib)";
  return nullptr;
}

}  // namespace Zelvo::Analytics::Daemon
