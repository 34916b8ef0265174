// Forwarding over OTLP/HTTP: the stored records as OTLP JSON logs (protocol/otlp_logs.h),
// POSTed to a gateway (or any OTLP receiver) with the device's bearer token, through the
// outbox loop (daemon/forward/loop.h) that every transport shares. On Linux and Windows.
#ifndef ZELVO_DAEMON_FORWARD_OTLP_H_
#define ZELVO_DAEMON_FORWARD_OTLP_H_

#include <memory>
#include <string>
#include <string_view>

#include "daemon/forward/forwarder.h"
#include "daemon/forward/http_client.h"
#include "daemon/forward/transport.h"

namespace Zelvo::Analytics::Daemon {

struct OtlpForwardSettings {
  std::string url;  // as given; "/v1/logs" is added unless it ends so
  ForwardPolicy policy;
  std::string machineId;  // UTF-8; the resource's host.id and the first part of record ids
  std::string database;
  std::string osType;   // "linux", "windows"
  std::string version;  // the service's, the scope's version
};

// The URL requests go to: url itself when its path ends in "/v1/logs", else url with it.
std::string OtlpLogsUrl(std::string_view url);

// The transport alone (for tests): it posts through client.
std::unique_ptr<ForwardTransport> MakeOtlpTransport(const OtlpForwardSettings& settings,
                                                    std::unique_ptr<HttpClient> client);

// Checks the URL and the token file, opens the outbox and starts forwarding. nullptr and the
// reason otherwise (an http:// URL that is not loopback is refused: the token would travel in
// the clear).
std::unique_ptr<Forwarder> StartOtlpForwarder(const OtlpForwardSettings& settings,
                                              std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_OTLP_H_
