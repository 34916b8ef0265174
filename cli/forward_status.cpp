// "forward status": how far the service's forwarding has come, read from its database.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "cli/text.h"
#include "daemon/forward/outbox.h"
#include "daemon/store/paths.h"
#include "json/json.h"

namespace Zelvo {
namespace Cli {
namespace {

// With --json: the same as one object.
std::string ForwardStatusJson(const Analytics::Daemon::ForwardStatus& status) {
  namespace Json = Analytics::Json;
  const auto text = JsonText;
  const auto number = JsonNumber;
  Json::JsonObject o;
  o.SetNamedValue(L"configured", Json::JsonValue::CreateBooleanValue(status.everForwarded));
  o.SetNamedValue(L"connection", text(status.connection));
  o.SetNamedValue(L"connection_since", text(status.connectionSince));
  o.SetNamedValue(L"detail", text(status.detail));
  o.SetNamedValue(L"outbox", number(status.outbox));
  o.SetNamedValue(L"set_aside", number(status.setAside));
  o.SetNamedValue(L"mark", number(status.mark));
  o.SetNamedValue(L"last_application", text(status.lastApplication));
  o.SetNamedValue(L"last_record_time", text(status.lastRecordTime));
  o.SetNamedValue(L"forwarded_at", text(status.forwardedAt));
  // Without consent forwarding these two keys are left out, not set to null or 0, so a reader has
  // to test for them. The keys above are written in each case.
  if (status.consentForwarded) {
    o.SetNamedValue(L"consent_outbox", number(status.consentOutbox));
    o.SetNamedValue(L"consent_forwarded_at", text(status.consentForwardedAt));
  }
  return JsonLine(o);
}

}  // namespace

int RunForwardStatus(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::string path = inv.Get("db");
  if (path.empty()) path = Analytics::Daemon::DefaultDatabasePath();
  struct stat info {};
  // An empty path means that neither --db nor a default gave one. It shares this branch with a
  // file that does not exist, and only the start of the message differs.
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
  // Comes before the test for forwarding that was never configured, so a script gets the full
  // object with "configured" false instead of the text.
  if (inv.Has("json")) {
    out << ForwardStatusJson(status);
    return kExitSuccess;
  }
  // The outbox counts here what forwarding would send if it were turned on. The rest is skipped,
  // as there is no connection or last record to tell of. The status is still success: the command
  // reports the state and does not judge it.
  if (!status.everForwarded) {
    out << "forwarding: never configured for this database (zelvo-analyticsd --forward-nats)\n"
        << "outbox: " << status.outbox << " stored record(s) would be forwarded\n";
    return kExitSuccess;
  }
  // One line is built from the parts that are present: connection "up" with an outbox of 12 and a
  // detail "x" gives "forwarding: up, behind by 12 (x)" when the since time is empty.
  out << "forwarding: " << Printable(status.connection);
  if (status.outbox > 0) out << ", behind by " << status.outbox;
  if (!status.connectionSince.empty()) out << " since " << Printable(status.connectionSince);
  if (!status.detail.empty()) out << " (" << Printable(status.detail) << ")";
  out << "\n";
  out << "outbox: " << status.outbox << " stored record(s) not yet acknowledged by the stream\n";
  // Shown only when there are such records; the JSON form has the number even when it is 0.
  if (status.setAside > 0) {
    out << "set aside: " << status.setAside
        << " record(s) too large for a message of the stream, kept here, not forwarded\n";
  }
  if (status.consentForwarded) {
    out << "consent: " << status.consentOutbox
        << " consent change(s) not yet acknowledged by the stream";
    if (!status.consentForwardedAt.empty()) {
      out << ", the last forwarded at " << Printable(status.consentForwardedAt);
    }
    out << "\n";
  }
  // A mark of 0 is taken as nothing forwarded yet, so the application and event time are not
  // printed.
  if (status.mark == 0) {
    out << "last forwarded: none yet\n";
  } else {
    out << "last forwarded: record " << status.mark << " (" << Printable(status.lastApplication)
        << ", event time " << Printable(status.lastRecordTime) << ")";
    // The time of forwarding can be empty even when a record is marked, and is then left out.
    if (!status.forwardedAt.empty()) out << ", at " << Printable(status.forwardedAt);
    out << "\n";
  }
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
