// "forward status": how far the service's forwarding has come, read from its database.
#include <sys/stat.h>

#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/text.h"
#include "daemon/forward_outbox.h"
#include "daemon/paths.h"

namespace Zelvo {
namespace Cli {

int RunForwardStatus(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::string path = inv.Get("db");
  if (path.empty()) path = Analytics::Daemon::DefaultDatabasePath();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    err << "zelvo-analytics: forward status: " << (path.empty() ? "no database given" : path)
        << ": no database here (see --db)\n";
    return kExitFailure;
  }
  Analytics::Daemon::ForwardStatus status;
  std::string error;
  if (!Analytics::Daemon::ReadForwardStatus(path, &status, &error)) {
    err << "zelvo-analytics: forward status: " << Printable(error) << "\n";
    return kExitFailure;
  }
  if (!status.everForwarded) {
    out << "forwarding: never configured for this database (zelvo-analyticsd --forward-nats)\n"
        << "outbox: " << status.outbox << " stored record(s) would be forwarded\n";
    return kExitSuccess;
  }
  out << "forwarding: " << Printable(status.connection);
  if (!status.connectionSince.empty()) out << " since " << Printable(status.connectionSince);
  if (!status.detail.empty()) out << " (" << Printable(status.detail) << ")";
  out << "\n";
  out << "outbox: " << status.outbox << " stored record(s) not yet acknowledged by the stream\n";
  if (status.mark == 0) {
    out << "last forwarded: none yet\n";
  } else {
    out << "last forwarded: record " << status.mark << " (" << Printable(status.lastApplication)
        << ", event time " << Printable(status.lastRecordTime) << ")";
    if (!status.forwardedAt.empty()) out << ", at " << Printable(status.forwardedAt);
    out << "\n";
  }
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
