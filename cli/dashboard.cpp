// "dashboard": the device view (dashboard/device_view.h) served on a loopback address until
// Ctrl-C.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "daemon/store/paths.h"
#include "daemon/store/sqlite_statement.h"
#include "daemon/store/stored_events.h"
#include "dashboard/device_view.h"
#include "http/server.h"
#include "http/view_access.h"

namespace Zelvo {
namespace Cli {

namespace {

// For failures while running, as opposed to a wrong --listen, which ends with kExitUsage. The text
// can hold a path from the command line, hence Printable.
int Fail(std::ostream& err, const std::string& text) {
  err << "zelvo-analytics: dashboard: " << Printable(text) << "\n";
  return kExitFailure;
}

// Empty when path is a database of the service that can be read; otherwise why not.
std::string Unreadable(const std::string& path) {
  struct stat info {};
  // Tested first so that a missing file gets a hint about --db instead of a database error.
  if (::stat(path.c_str(), &info) != 0) {
    return path + ": no database here (has the service run with it? see --db)";
  }
  std::string error;
  // Opened only for this check and closed on return; the view is given the path, not this handle.
  std::unique_ptr<Analytics::Daemon::StoredEvents> db =
      Analytics::Daemon::StoredEvents::Open(path, &error);
  if (!db) return path + ": cannot be opened: " + error;
  try {
    if (db->SchemaVersion() == 0) return path + ": not a database of the service (no schema)";
  } catch (const Analytics::Daemon::StorageError& e) {
    return path + ": cannot be read: " + e.what();
  }
  return {};
}

}  // namespace

int RunDashboard(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Http::ListenAddress address;
  std::string why;
  // The third argument demands a loopback address, so --allow-remote turns it off.
  if (!Http::ParseListenAddress(inv.Get("listen", "127.0.0.1:0"), !inv.Has("allow-remote"),
                                &address, &why)) {
    err << "zelvo-analytics: dashboard: " << Printable(why) << "\n";
    return kExitUsage;
  }
  std::string path = inv.Get("db");
  if (path.empty()) path = Analytics::Daemon::DefaultDatabasePath();
  if (path.empty()) {
    return Fail(err, "no database given (--db FILE), and no default: HOME is not set");
  }
  const std::string unreadable = Unreadable(path);
  if (!unreadable.empty()) return Fail(err, unreadable);

  std::string token;
  try {
    token = Http::NewViewToken();
  } catch (const std::exception& e) {
    return Fail(err, std::string("no token: ") + e.what());
  }
  Http::Server server(Http::ViewServerLimits());
  Dashboard::ServeDeviceView(server.Raw(), std::make_shared<Dashboard::DeviceData>(path), token);
  // In place before the server starts, so that a Ctrl-C right after the start still reaches Stop.
  const InterruptGuard interruptGuard;
  if (!server.Start(address, &why)) return Fail(err, why);
  // Port 0 lets the system choose, so the address printed must use the port the server reports,
  // not the one in address.
  out << "device view of " << Printable(path) << ":\n"
      << Http::ViewUrl(address.host, server.Port(), token) << "\n";
  // The command keeps running, so without the flush a program reading a pipe might not see the
  // address until the end.
  out.flush();
  err << "(serving until Ctrl-C)\n";
  // The flag is polled, so Ctrl-C takes effect within about a tenth of a second.
  while (!InterruptGuard::Interrupted())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
