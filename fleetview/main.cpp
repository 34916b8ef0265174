// zelvo-analytics-fleet-view: the fleet view, a page in the browser over the collector's
// PostgreSQL database read under a read-only role. See docs/dashboard.md.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/assets.h"
#include "fleetview/fleet_data.h"
#include "http/server.h"
#include "http/view_access.h"
#include "util/command_line.h"

namespace {

namespace FleetView = Zelvo::FleetView;
namespace Http = Zelvo::Http;
namespace Dashboard = Zelvo::Dashboard;

// Printed to standard output for --help and to standard error after a command line that cannot be
// used. The defaults and ranges in it are plain text, so a change to Options or kOptionRules has
// to be repeated here by hand.
constexpr const char* kUsage =
    "usage: zelvo-analytics-fleet-view --postgres CONNINFO [--listen HOST:PORT] [--allow-remote]\n"
    "                                  [--collector HOST:PORT[,HOST:PORT...]] [--settle-seconds "
    "N]\n"
    "       zelvo-analytics-fleet-view --postgres OWNER_CONNINFO --prepare ROLE\n"
    "\n"
    "Serves the fleet view of the collector's database (read under a read-only role) on a\n"
    "loopback address (default 127.0.0.1:0, any free port) and prints its address with a\n"
    "random token; serves until SIGINT or SIGTERM. --collector names the addresses the\n"
    "collectors serve their metrics on, whose /health the view shows. --settle-seconds (default "
    "60, 1 to 3600) is\n"
    "longer than any collector's transaction: the per-day counts are kept up to that far\n"
    "behind the server's clock. --prepare, run once as the database's owner, makes the view's\n"
    "indexes and lets ROLE read the collector's tables. --help shows this text, --version the\n"
    "version.\n";

// What the command line says.
struct Options {
  std::string conninfo;
  std::string listen = "127.0.0.1:0";
  std::string prepareRole;
  std::string collectors;
  bool allowRemote = false;
  // Kept apart from prepareRole, so that main chooses the mode by the option having been given and
  // not by what its text holds.
  bool prepare = false;  // --prepare given
  // A long long because the number reader fills it; RunView narrows it to int, which the range 1
  // to 3600 in kOptionRules always fits.
  long long settleSeconds = FleetView::kDefaultSettleSeconds;
};

namespace Read = Zelvo::Analytics::Util::OptionReaders;
using Zelvo::Analytics::Util::ParseOutcome;

// --prepare ROLE: the role, and that the program prepares rather than serves.
bool ReadPrepare(Zelvo::Analytics::Util::OptionReader& reader, Options* options,
                 std::string* error) {
  options->prepare = true;
  return Read::AnyText<&Options::prepareRole>(reader, options, error);
}

// Each row ties an option to the reader that fills one member of Options, the member being a
// template argument. --help and --version have no row: ReadOptions reports them as outcomes of
// their own.
const Zelvo::Analytics::Util::OptionRule<Options> kOptionRules[] = {
    {"--postgres", Read::AnyText<&Options::conninfo>},
    {"--listen", Read::AnyText<&Options::listen>},
    {"--collector", Read::AnyText<&Options::collectors>},
    {"--prepare", ReadPrepare},
    {"--allow-remote", Read::Flag<&Options::allowRemote>},
    {"--settle-seconds", Read::Number<&Options::settleSeconds, 1, 3600>},
};

constexpr const char* kName = "zelvo-analytics-fleet-view";

// The one thing the signal handlers touch. volatile makes the loop in RunView read it afresh each
// time round, and sig_atomic_t is a type a handler may write.
volatile std::sig_atomic_t stopping = 0;

// The days parameter (1 to kMaxDays) into *days when given; false when it is no such number.
bool Days(const httplib::Request& req, std::int64_t* days) {
  // Without the parameter *days stays as the caller set it, so /api/daily falls back to
  // kDefaultDays (14). With it, 92 is taken and 93 is refused.
  if (!req.has_param("days")) return true;
  long long n = 0;
  if (!Zelvo::Analytics::Util::ParseWholeNumber(req.get_param_value("days"), 1, FleetView::kMaxDays,
                                                &n)) {
    return false;
  }
  *days = n;
  return true;
}

// Runs read inside the try, so that a failing query becomes an error reply with its reason. The
// endpoints therefore pass a lambda, not a finished string: a string would be built before the try
// is entered.
template <typename Read>
void Answer(httplib::Response& res, Read read) {
  try {
    Dashboard::AnswerJson(res, read());
  } catch (const FleetView::FleetError& e) {
    Dashboard::AnswerError(res, 503, e.what());
  } catch (const std::exception& e) {
    Dashboard::AnswerError(res, 500, e.what());
  }
}

// --prepare, run as the database's owner: the view's indexes and ROLE's right to read.
int RunPrepare(const Options& options) {
  std::string error;
  if (!FleetView::Prepare(options.conninfo, options.prepareRole, &error)) {
    std::cerr << kName << ": --prepare: " << error << "\n";
    return 1;
  }
  std::cout << "indexes made; " << options.prepareRole << " may read the collector's tables\n";
  return 0;
}

// The page and its data endpoints, each behind the token.
void Route(Http::Server& server, const std::shared_ptr<FleetView::FleetData>& data,
           const std::string& token) {
  httplib::Server& raw = server.Raw();
  Http::RequireViewToken(raw, token);
  Dashboard::ServePage(raw, "fleet", token);
  // The lambda holds its own shared_ptr, so the data lives as long as the route does, whatever
  // becomes of the caller's pointer.
  raw.Get("/api/overview", [data](const httplib::Request&, httplib::Response& res) {
    Answer(res, [&] { return data->Overview(); });
  });
  raw.Get("/api/daily", [data](const httplib::Request& req, httplib::Response& res) {
    std::int64_t days = FleetView::kDefaultDays;
    if (!Days(req, &days)) {
      return Dashboard::AnswerError(
          res, 400, "days is a number from 1 to " + std::to_string(FleetView::kMaxDays));
    }
    Answer(res, [&] { return data->Daily(days); });
  });
}

// Serves the view until SIGINT or SIGTERM.
int RunView(const Options& options) {
  std::string error;
  Http::ListenAddress address;
  // allowRemote goes in negated. A bad address returns 2, as other command line errors do;
  // failures met while starting return 1.
  if (!Http::ParseListenAddress(options.listen, !options.allowRemote, &address, &error)) {
    std::cerr << kName << ": --listen: " << error << "\n";
    return 2;
  }
  auto data = std::make_shared<FleetView::FleetData>(
      options.conninfo, Zelvo::Analytics::Util::SplitList(options.collectors),
      static_cast<int>(options.settleSeconds));
  // Comes before the counting thread and the listening port, so an unreachable database or a role
  // that may write ends the program with neither begun.
  if (!data->Check(&error)) {
    std::cerr << kName << ": " << error << "\n";
    return 1;
  }
  // Counting goes on beside the server, so the page is up at once even over a large events table.
  data->StartCounting();
  const std::string token = Http::NewViewToken();
  Http::Server server(Http::ViewServerLimits());
  // Routes and the token check are in place before Start, so no request can arrive ahead of them.
  // The token given here must be the one printed in the address below.
  Route(server, data, token);
  // The handlers only set the flag; stopping the server is left to the main thread, since little
  // else may be done inside a signal handler. A signal that comes during Start is kept, and the
  // loop below then ends at once.
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });
  if (!server.Start(address, &error)) {
    std::cerr << kName << ": " << error << "\n";
    return 1;
  }
  // The port is asked of the server, because the default address has port 0 and the real one is
  // known only after Start. endl flushes, so a program reading the output through a pipe sees the
  // address while the view runs on.
  std::cout << "fleet view:\n" << Http::ViewUrl(address.host, server.Port(), token) << std::endl;
  while (!stopping) ::usleep(100 * 1000);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (Zelvo::Analytics::Util::ReadOptions(argc, argv, kOptionRules, &options, &error)) {
    case ParseOutcome::kHelp:
      std::cout << kUsage;
      return 0;
    case ParseOutcome::kVersion:
      std::cout << kName << " " << ZELVO_VERSION << "\n";
      return 0;
    case ParseOutcome::kError:
      std::cerr << kName << ": " << error << "\n" << kUsage;
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  // Checked after the switch, so that --help and --version work without a connection string. Both
  // modes need one.
  if (options.conninfo.empty()) {
    std::cerr << kName << ": --postgres CONNINFO is required\n" << kUsage;
    return 2;
  }
  return options.prepare ? RunPrepare(options) : RunView(options);
}
