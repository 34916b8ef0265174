// "status": where the tool looks for the service, whether one answers there and which, and
// what its database holds.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "cli/results.h"
#include "cli/text.h"
#include "daemon/store/database_lock.h"
#include "daemon/store/paths.h"
#include "daemon/store/stored_events.h"
#include "json/json.h"
#include "protocol/markers.h"
#include "rpc/endpoint.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Cli {
namespace {

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Json = Zelvo::Analytics::Json;
namespace Results = Zelvo::Analytics::Emitters;

// ProbeService fills the first four fields and ReadDatabase the rest, independently of each other.
// The counts mean something only while databaseError is empty; holder may be set even when the
// database cannot be read.
struct Status {
  std::string endpoint;
  bool answers = false;
  Results::AnalyticsResult result = Results::ServiceUnavailable;
  std::string reason;  // why it does not answer, in words
  std::string database;
  std::optional<Daemon::DatabaseHolder> holder;  // the service that holds the database
  std::string databaseError;                     // why its counts are missing
  int schemaVersion = 0;
  std::size_t applications = 0, dataClasses = 0;
  std::int64_t events = 0;
};

// Asks the service for its documents, the lightest command: any answer, a refusal included,
// shows that it serves.
void ProbeService(const Invocation& inv, Status* status) {
  status->endpoint = Parlen::Wire::EndpointAddress(
      Zelvo::Text::EncodeUtf8Replacing(Analytics::Protocol::kEndpointName));
  std::wstring app;
  Zelvo::Text::DecodeUtf8(inv.Get("app", kDefaultAppName), &app);
  try {
    // An empty name falls back to a fixed one, so the session always has an application name.
    AnalyticsSession session(app.empty() ? L"zelvo-analytics" : app, L"status", L"", L"");
    PrivacyDocuments documents;
    // The documents themselves are dropped; only the result matters here.
    status->result = session.GetDocumentURLs(&documents);
    // The explanation needs the session, so it must be fetched before the session goes out of
    // scope.
    status->reason = ExplainFailure(status->result, ResultSource::kService, session);
  } catch (...) {
    status->result = Results::GenericError;
  }
  // Stands after the try block so that it also covers an exception, which counts as no answer. Any
  // result outside these three, such as ApplicationIsNotAuthorizedToConnect, can only come from a
  // service that replied.
  status->answers = status->result != Results::ServiceUnavailable &&
                    status->result != Results::GenericError &&
                    status->result != Results::AccessDenied;
}

// Reads the file directly, so the counts are available even when no service is running.
void ReadDatabase(const Invocation& inv, Status* status) {
  status->database = inv.Get("db");
  if (status->database.empty()) status->database = Daemon::DefaultDatabasePath();
  struct stat info {};
  // The path is still empty when there is no default either; testing that first keeps stat from
  // being called on an empty name.
  if (status->database.empty() || ::stat(status->database.c_str(), &info) != 0) {
    status->databaseError = "no database here";
    return;
  }
  // Looked up before the database is opened, so the holder is shown even if opening or reading
  // fails below.
  status->holder = Daemon::DatabaseLock::Holder(status->database);
  std::string error;
  std::unique_ptr<Daemon::StoredEvents> db = Daemon::StoredEvents::Open(status->database, &error);
  if (!db) {
    status->databaseError = "cannot be opened: " + error;
    return;
  }
  try {
    status->schemaVersion = db->SchemaVersion();
    // Version 0 means that the service's schema is not there, so the summary is not queried and
    // the counts stay at zero.
    if (status->schemaVersion == 0) {
      status->databaseError = "not a database of the service";
      return;
    }
    std::vector<std::string> apps;
    for (const Daemon::DataClassSummary& row : db->Summary(std::nullopt)) {
      // Compares only with the last name kept, so it relies on the rows of one application being
      // adjacent. Rows for A, A and B give 2 applications and 3 data classes.
      if (apps.empty() || apps.back() != row.application) apps.push_back(row.application);
      ++status->dataClasses;
      status->events += row.events;
    }
    status->applications = apps.size();
  } catch (const std::exception& e) {
    // The loop may have added part of the counts by now. Setting databaseError keeps both printers
    // from showing them.
    status->databaseError = std::string("cannot be read: ") + e.what();
  }
}

// The holder is added whether or not the service answers, since a process can hold the database
// while its endpoint gives no reply.
std::string ServiceText(const Status& s) {
  std::string text = s.answers ? "answers" : "does not answer";
  // A refusal still proves that a service is there, so it reads as "answers, but refuses this
  // application: NAME" and not as a failure to answer.
  if (s.answers && s.result != Results::Success) {
    text += ", but refuses this application: " + ResultName(s.result);
  } else if (!s.answers) {
    text += " (" + ResultName(s.result) + ": " + s.reason + ")";
  }
  if (s.holder) {
    text += "; pid " + std::to_string(s.holder->pid) + ", version " + Printable(s.holder->version) +
            " holds the database";
  }
  return text;
}

void PrintText(const Status& s, std::ostream& out) {
  auto row = [&out](const char* key, const std::string& value) {
    std::string left = key;
    // Pads the key to 14 columns. A longer key would be cut off; the longest ones used below have
    // 12 characters.
    left.resize(14, ' ');
    out << left << value << "\n";
  };
  row("endpoint", Printable(s.endpoint));
  row("service", ServiceText(s));
  row("database", Printable(s.database) + (s.databaseError.empty()
                                               ? " (schema " + std::to_string(s.schemaVersion) + ")"
                                               : ": " + s.databaseError));
  // The service says why it cannot write (a full disk): "cannot write (REASON) since TIME".
  if (s.holder && !s.holder->writeState.empty()) row("database", Printable(s.holder->writeState));
  // Without a readable database the counts are zero or partial, so they are left out instead of
  // being shown as facts.
  if (!s.databaseError.empty()) return;
  row("applications", std::to_string(s.applications) + " (with data classes)");
  row("data classes", std::to_string(s.dataClasses) + " (versions registered)");
  row("events", std::to_string(s.events));
}

// The keys depend on the state: "reason" appears only when the service does not answer, and either
// the schema version with the counts or "database_error" appears, never both. "pid" and
// "database_state" are always there, null when unknown.
void PrintJson(const Status& s, std::ostream& out) {
  const auto text = JsonText;
  const auto number = JsonNumber;
  Json::JsonObject o;
  o.SetNamedValue(L"endpoint", text(s.endpoint));
  o.SetNamedValue(L"answers", Json::JsonValue::CreateBooleanValue(s.answers));
  o.SetNamedValue(L"result", text(ResultName(s.result)));
  if (!s.answers) o.SetNamedValue(L"reason", text(s.reason));
  o.SetNamedValue(L"pid", s.holder ? number(s.holder->pid) : Json::JsonValue::CreateNullValue());
  o.SetNamedValue(L"version", s.holder ? text(s.holder->version) : Json::JsonValue());
  o.SetNamedValue(L"database", text(s.database));
  o.SetNamedValue(L"database_state", s.holder && !s.holder->writeState.empty()
                                         ? text(s.holder->writeState)
                                         : Json::JsonValue::CreateNullValue());
  if (s.databaseError.empty()) {
    o.SetNamedValue(L"schema_version", number(s.schemaVersion));
    o.SetNamedValue(L"applications", number(static_cast<std::int64_t>(s.applications)));
    o.SetNamedValue(L"data_classes", number(static_cast<std::int64_t>(s.dataClasses)));
    o.SetNamedValue(L"events", number(s.events));
  } else {
    o.SetNamedValue(L"database_error", text(s.databaseError));
  }
  out << JsonLine(o);
}

}  // namespace

// ReadDatabase closes the database before it returns, so none is held open while the output is
// written. The exit status depends on the service alone: a refusal counts as success, and a
// missing or unreadable database does not make the command fail.
int RunStatus(const Invocation& inv, std::ostream& out, std::ostream&) {
  Status status;
  ProbeService(inv, &status);
  ReadDatabase(inv, &status);
  if (inv.Has("json")) {
    PrintJson(status, out);
  } else {
    PrintText(status, out);
  }
  return status.answers ? kExitSuccess : kExitFailure;
}

}  // namespace Cli
}  // namespace Zelvo
