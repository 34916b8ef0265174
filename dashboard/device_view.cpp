#include "dashboard/device_view.h"

#include <climits>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "daemon/store/sqlite_statement.h"
#include "dashboard/assets.h"
#include "http/view_access.h"
#include "util/command_line.h"

namespace Zelvo {
namespace Dashboard {

namespace {

// A parameter's value; nullopt when the request has none or an empty one.
std::optional<std::string> Parameter(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  std::string value = req.get_param_value(name);
  if (value.empty()) return std::nullopt;
  return value;
}

// A whole number parameter within [0, max]; *ok false when it is given and is none.
std::optional<std::int64_t> Number(const httplib::Request& req, const char* name, long long max,
                                   bool* ok) {
  const std::optional<std::string> text = Parameter(req, name);
  if (!text) return std::nullopt;
  long long n = 0;
  if (!Analytics::Util::ParseWholeNumber(*text, 0, max, &n)) {
    *ok = false;
    return std::nullopt;
  }
  return n;
}

// Runs a handler's read, answering 503 with the reason when the database cannot be read.
void Answer(httplib::Response& res, const std::function<std::string()>& read) {
  try {
    AnswerJson(res, read());
  } catch (const Analytics::Daemon::StorageError& e) {
    AnswerError(res, 503, e.what());
  } catch (const std::exception& e) {
    AnswerError(res, 500, e.what());
  }
}

}  // namespace

void ServeDeviceView(httplib::Server& server, std::shared_ptr<const DeviceData> data,
                     const std::string& token) {
  Http::RequireViewToken(server, token);
  ServePage(server, "device", token);
  server.Get("/api/overview", [data](const httplib::Request&, httplib::Response& res) {
    Answer(res, [&] { return data->Overview(); });
  });
  server.Get("/api/series", [data](const httplib::Request& req, httplib::Response& res) {
    bool ok = true;
    SeriesQuery query;
    // Up to the year 9999, the last that the service's time texts can hold.
    constexpr long long kLastSecond = 253402300799;
    query.from = Number(req, "from", kLastSecond, &ok);
    query.to = Number(req, "to", kLastSecond, &ok);
    if (!ok) return AnswerError(res, 400, "from and to are seconds since 1970");
    Answer(res, [&] { return data->Series(query); });
  });
  server.Get("/api/latest", [data](const httplib::Request& req, httplib::Response& res) {
    bool ok = true;
    LatestQuery query;
    query.application = Parameter(req, "app");
    query.dataClass = Parameter(req, "class");
    query.limit = Number(req, "limit", kMaxLatest, &ok).value_or(kDefaultLatest);
    if (!ok || query.limit == 0) {
      return AnswerError(res, 400, "limit is a number from 1 to " + std::to_string(kMaxLatest));
    }
    Answer(res, [&] { return data->Latest(query); });
  });
}

}  // namespace Dashboard
}  // namespace Zelvo
