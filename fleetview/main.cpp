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

constexpr const char* kUsage =
    "usage: zelvo-analytics-fleet-view --postgres CONNINFO [--listen HOST:PORT] [--allow-remote]\n"
    "                                  [--collector HOST:PORT[,HOST:PORT...]] [--settle-seconds "
    "N]\n"
    "       zelvo-analytics-fleet-view --postgres OWNER_CONNINFO --prepare ROLE\n"
    "\n"
    "Serves the fleet view of the collector's database (read under a read-only role) on a\n"
    "loopback address (default 127.0.0.1:0, any free port) and prints its address with a\n"
    "random token; serves until SIGINT or SIGTERM. --collector names the collectors' --metrics\n"
    "addresses, whose /health the view shows. --settle-seconds (default 60, 1 to 3600) is\n"
    "longer than any collector's transaction: the per-day counts are kept up to that far\n"
    "behind the server's clock. --prepare, run once as the database's owner, makes the view's\n"
    "indexes and lets ROLE read the collector's tables.\n";

volatile std::sig_atomic_t stopping = 0;

// The days parameter (1 to kMaxDays) into *days when given; false when it is no such number.
bool Days(const httplib::Request& req, std::int64_t* days) {
  if (!req.has_param("days")) return true;
  long long n = 0;
  if (!Zelvo::Analytics::Util::ParseWholeNumber(req.get_param_value("days"), 1, FleetView::kMaxDays,
                                                &n)) {
    return false;
  }
  *days = n;
  return true;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::string conninfo, listen = "127.0.0.1:0", prepareRole, collectors;
  bool allowRemote = false, prepare = false;
  long long settleSeconds = FleetView::kDefaultSettleSeconds;
  std::string error;
  Zelvo::Analytics::Util::OptionReader reader(argc, argv);
  while (reader.Next()) {
    const std::string_view arg = reader.Name();
    std::string_view v;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--allow-remote") {
      allowRemote = true;
    } else if (arg == "--settle-seconds") {
      ok = reader.TakeValue(&v, &error);
      if (ok && !Zelvo::Analytics::Util::ParseWholeNumber(v, 1, 3600, &settleSeconds)) {
        error = "--settle-seconds: expected a number from 1 to 3600";
        ok = false;
      }
    } else if (arg == "--postgres" || arg == "--listen" || arg == "--collector" ||
               arg == "--prepare") {
      ok = reader.TakeValue(&v, &error);
      std::string* target = arg == "--postgres"    ? &conninfo
                            : arg == "--listen"    ? &listen
                            : arg == "--collector" ? &collectors
                                                   : &prepareRole;
      if (ok) target->assign(v.data(), v.size());
      prepare = prepare || arg == "--prepare";
    } else {
      error = reader.Unknown();
      ok = false;
    }
    if (!ok) {
      std::cerr << "zelvo-analytics-fleet-view: " << error << "\n" << kUsage;
      return 2;
    }
  }
  if (conninfo.empty()) {
    std::cerr << "zelvo-analytics-fleet-view: --postgres CONNINFO is required\n" << kUsage;
    return 2;
  }
  if (prepare) {
    if (!FleetView::Prepare(conninfo, prepareRole, &error)) {
      std::cerr << "zelvo-analytics-fleet-view: --prepare: " << error << "\n";
      return 1;
    }
    std::cout << "indexes made; " << prepareRole << " may read the collector's tables\n";
    return 0;
  }
  Http::ListenAddress address;
  if (!Http::ParseListenAddress(listen, !allowRemote, &address, &error)) {
    std::cerr << "zelvo-analytics-fleet-view: --listen: " << error << "\n";
    return 2;
  }
  auto data = std::make_shared<FleetView::FleetData>(
      conninfo, Zelvo::Analytics::Util::SplitList(collectors), static_cast<int>(settleSeconds));
  if (!data->Check(&error)) {
    std::cerr << "zelvo-analytics-fleet-view: " << error << "\n";
    return 1;
  }
  data->StartCounting();
  const std::string token = Http::NewViewToken();
  Http::Server server(Http::ViewServerLimits());
  httplib::Server& raw = server.Raw();
  Http::RequireViewToken(raw, token);
  Dashboard::ServePage(raw, "fleet", token);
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
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });
  if (!server.Start(address, &error)) {
    std::cerr << "zelvo-analytics-fleet-view: " << error << "\n";
    return 1;
  }
  std::cout << "fleet view:\n" << Http::ViewUrl(address.host, server.Port(), token) << std::endl;
  while (!stopping) ::usleep(100 * 1000);
  server.Stop();
  return 0;
}
