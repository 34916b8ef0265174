// "events": what the service stored, read through the service's own read-only queries
// (daemon/store/stored_events.h).
#include "daemon/store/stored_events.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "cli/text.h"
#include "daemon/storage/storage.h"
#include "daemon/store/paths.h"
#include "json/json.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {

namespace {

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Json = Zelvo::Analytics::Json;

constexpr std::uint64_t kDefaultLimit = 50;

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

int Fail(std::ostream& err, const std::string& text, int status = kExitFailure) {
  err << "zelvo-analytics: events: " << text << "\n";
  return status;
}

std::optional<std::string> Optional(const Invocation& inv, std::string_view name) {
  if (!inv.Has(name)) return std::nullopt;
  return inv.Get(name);
}

void ShowSummary(const std::vector<Daemon::DataClassSummary>& rows,
                 const std::optional<std::string>& app, std::ostream& out) {
  out << Padded("application", 20) << " " << Padded("data class", 20) << " " << Padded("version", 8)
      << " " << Padded("fields", 6) << " " << Padded("events", 7) << " "
      << "sessions\n";
  for (const Daemon::DataClassSummary& row : rows) {
    out << Padded(Printable(row.application), 20) << " " << Padded(Printable(row.classId), 20)
        << " " << Padded(Printable(row.version), 8) << " " << Padded(std::to_string(row.fields), 6)
        << " " << Padded(std::to_string(row.events), 7) << " " << row.sessions << "\n";
  }
  if (rows.empty()) {
    out << "(no data classes registered" << (app ? " by this application" : "") << ")\n";
  }
}

// With --json: one object per data class and version, nothing else.
void ShowSummaryJson(const std::vector<Daemon::DataClassSummary>& rows, std::ostream& out) {
  for (const Daemon::DataClassSummary& row : rows) {
    Json::JsonObject o;
    o.SetNamedValue(L"application", JsonText(row.application));
    o.SetNamedValue(L"data_class", JsonText(row.classId));
    o.SetNamedValue(L"version", JsonText(row.version));
    o.SetNamedValue(L"fields", JsonNumber(static_cast<std::int64_t>(row.fields)));
    o.SetNamedValue(L"events", JsonNumber(static_cast<std::int64_t>(row.events)));
    o.SetNamedValue(L"sessions", JsonNumber(static_cast<std::int64_t>(row.sessions)));
    out << JsonLine(o);
  }
}

// With --json: one object per event, its metadata and, as "record", the stored record itself.
std::string EventJson(const Daemon::StoredEvent& e) {
  const auto text = JsonText;
  Json::JsonObject o;
  o.SetNamedValue(L"id", JsonNumber(e.id));
  o.SetNamedValue(L"application", text(e.application));
  o.SetNamedValue(L"session_id", text(e.sessionId));
  o.SetNamedValue(L"position", JsonNumber(e.position));
  o.SetNamedValue(L"data_class", text(e.dataClass));
  o.SetNamedValue(L"version", text(e.dataClassVersion));
  o.SetNamedValue(L"event_time", text(e.eventTime));
  o.SetNamedValue(L"received_at", text(e.receivedAt));
  std::string line = Zelvo::Text::EncodeUtf8Replacing(o.Stringify());
  line.pop_back();  // the closing brace: the record goes in as the service stored it
  return line + ",\"record\":" + e.record + "}";
}

void ShowEvent(const Daemon::StoredEvent& e, bool json, std::ostream& out) {
  if (json) {
    out << Printable(EventJson(e), EscapeStyle::kJson) << "\n";
    return;
  }
  out << "#" << e.id << "  " << Printable(e.application) << "  " << Printable(e.dataClass) << " v"
      << Printable(e.dataClassVersion) << "  session " << Printable(e.sessionId) << " #"
      << e.position << "  DT " << Printable(e.eventTime) << "  received " << Printable(e.receivedAt)
      << "\n    " << Printable(e.record) << "\n";
}

// The events of the filter, and what the listing leaves out.
void ShowEvents(const std::vector<Daemon::StoredEvent>& events, const Daemon::EventFilter& filter,
                bool json, std::ostream& out) {
  for (const Daemon::StoredEvent& e : events) ShowEvent(e, json, out);
  if (json) return;
  if (events.empty()) {
    const bool filtered = filter.application || filter.dataClass || filter.sessionId;
    out << "(no events stored" << (filtered ? " that match" : "") << ")\n";
  } else if (filter.limit && events.size() == static_cast<std::size_t>(*filter.limit)) {
    out << "(the last " << events.size() << " events; --all shows every one)\n";
  }
}

// Opens the database the command line names and checks that it is the service's. A file
// that cannot be used is an unusable input file: exit status 2, with the system's reason.
std::unique_ptr<Daemon::StoredEvents> OpenDatabase(const Invocation& inv, std::ostream& err) {
  std::string path = inv.Get("db");
  if (path.empty()) path = Daemon::DefaultDatabasePath();
  if (path.empty()) {
    Fail(err,
         "no database given (--db FILE), and no default: HOME (Windows: LOCALAPPDATA) is not set",
         kExitUsage);
    return nullptr;
  }
  std::string error;
  const int fd = OpenInputDescriptor(path, &error);
  if (fd < 0) {
    const bool missing = errno == ENOENT;
    Fail(err, error + (missing ? " (has the service run with it? see --db)" : ""), kExitUsage);
    return nullptr;
  }
  ::close(fd);
  std::unique_ptr<Daemon::StoredEvents> db = Daemon::StoredEvents::Open(path, &error);
  if (!db) {
    Fail(err, path + ": cannot be opened: " + error, kExitUsage);
    return nullptr;
  }
  int version = 0;
  try {
    version = db->SchemaVersion();
  } catch (const Daemon::StorageError& e) {
    Fail(err, path + ": cannot be read: " + e.what(), kExitUsage);
    return nullptr;
  }
  if (version == 0) {
    Fail(err, path + ": not a database of the service (no schema)", kExitUsage);
    return nullptr;
  }
  if (version > Daemon::kSchemaVersion) {
    err << "zelvo-analytics: events: " << path << " has schema version " << version
        << "; this tool knows " << Daemon::kSchemaVersion << " (reading it all the same)\n";
  }
  return db;
}

// After the listing: the events stored from then on, looked for twice a second, until Ctrl-C.
// Each look opens the database afresh and reads to the end, so no snapshot is held meanwhile.
int Follow(const Invocation& inv, Daemon::EventFilter filter, std::int64_t lastId,
           std::ostream& out, std::ostream& err) {
  using namespace std::chrono_literals;
  const InterruptGuard interruptGuard;
  filter.limit.reset();
  out.flush();
  for (;;) {
    for (int i = 0; i < 10 && !InterruptGuard::Interrupted(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (InterruptGuard::Interrupted()) return kExitSuccess;
    filter.afterId = lastId;
    std::vector<Daemon::StoredEvent> events;
    {
      std::unique_ptr<Daemon::StoredEvents> db = OpenDatabase(inv, err);
      if (!db) return kExitFailure;
      try {
        events = db->Events(filter);
      } catch (const Daemon::StorageError& e) {
        return Fail(err, std::string("reading failed: ") + e.what());
      }
    }
    for (const Daemon::StoredEvent& e : events) {
      ShowEvent(e, inv.Has("json"), out);
      lastId = e.id;
    }
    out.flush();
  }
}

}  // namespace

int RunEvents(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Daemon::EventFilter filter;
  filter.limit = kDefaultLimit;
  if (inv.Has("limit")) {
    auto parsed = ParseCount(inv.Get("limit"), 1000000000);
    if (!parsed) {
      err << "zelvo-analytics: events: --limit must be a positive number\n";
      return kExitUsage;
    }
    filter.limit = static_cast<std::int64_t>(*parsed);
  }
  if (inv.Has("all")) filter.limit.reset();
  filter.application = Optional(inv, "app");
  filter.dataClass = Optional(inv, "data-class");
  filter.sessionId = Optional(inv, "session");

  std::unique_ptr<Daemon::StoredEvents> db = OpenDatabase(inv, err);
  if (!db) return kExitUsage;
  // Every row is read, and the database closed, before anything is written: a reader stalled
  // on a full pipe (a pager) must not hold a snapshot that keeps the service's write-ahead log
  // from being reset.
  const bool showSummary = inv.Has("summary");
  std::vector<Daemon::DataClassSummary> summary;
  std::vector<Daemon::StoredEvent> events;
  try {
    if (showSummary) {
      summary = db->Summary(filter.application);
    } else {
      events = db->Events(filter);
    }
  } catch (const Daemon::StorageError& e) {
    return Fail(err, std::string("reading failed: ") + e.what());
  }
  db.reset();
  if (showSummary && inv.Has("json")) {
    ShowSummaryJson(summary, out);
  } else if (showSummary) {
    ShowSummary(summary, filter.application, out);
  } else {
    ShowEvents(events, filter, inv.Has("json"), out);
  }
  if (inv.Has("follow"))
    return Follow(inv, filter, events.empty() ? 0 : events.back().id, out, err);
  return kExitSuccess;
}

}  // namespace Cli
}  // namespace Zelvo
