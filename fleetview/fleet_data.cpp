/*
 * Reads figures about the fleet from PostgreSQL and from the collectors' health pages and returns
 * them as JSON documents. A request opens its own connection, hands it to the functions that query
 * and write, and closes it on the way out; database errors travel as FleetError. Daily counts have
 * two sources: a query until the background scan started by StartCounting is done, then the counts
 * in Kept, which Daily moves forward under a mutex. A watermark divides kept records from recent
 * ones, so the two parts can be added without overlap.
 */
#include "fleetview/fleet_data.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "dashboard/json_writer.h"
#include "fleetview/fleet_queries.h"
#include "http/server.h"

namespace Zelvo {
namespace FleetView {

namespace {

using Dashboard::JsonWriter;

// The limit passed to JsonWriter::Text for names, times and addresses; days and statuses pass
// smaller ones.
constexpr std::size_t kMaxTextBytes = 256;

// Ties a PGresult to a scope, so it is freed even when Check throws on it.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// One connection for the length of one request.
class Connection {
 public:
  // A constructor that throws gets no destructor call, so the failed connection is finished here.
  // The message is copied first because its memory belongs to the connection.
  explicit Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw FleetError("cannot connect to PostgreSQL: " + why);
    }
  }
  ~Connection() { PQfinish(conn_); }
  // Copying is off because two owners would each call PQfinish on the same handle.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For statements that return no rows: a SELECT ends in PGRES_TUPLES_OK and would throw here.
  void Run(const char* sql) {
    Result r(PQexec(conn_, sql));
    Check(r.get(), PGRES_COMMAND_OK);
  }

  // A query with text parameters.
  Result Query(const char* sql, const std::vector<std::string>& params = {}) {
    // These pointers lead into the strings of params, which outlive the call. Null types let the
    // server infer each parameter's type, and the final 0 asks for results as text, which Text and
    // Number rely on.
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
    Check(r.get(), PGRES_TUPLES_OK);
    return r;
  }

  PGconn* Get() const noexcept { return conn_; }

 private:
  // A null result, as libpq gives when it runs out of memory, also counts as failure, since
  // PQresultStatus reports it as a fatal error.
  void Check(PGresult* r, ExecStatusType want) {
    if (PQresultStatus(r) != want) throw FleetError(PQresultErrorMessage(r));
  }
  PGconn* conn_;
};

// A connection set up as the view's: read only, bounded in time, UTC.
std::unique_ptr<Connection> Open(const std::string& conninfo) {
  // If the settings fail, the exception closes the connection, so no caller gets one without them.
  auto c = std::make_unique<Connection>(conninfo);
  c->Run(kSessionSettings);
  return c;
}

// SQL null becomes an empty string, so callers cannot tell the two apart. The value is copied and
// may outlive the result.
std::string Text(const Result& r, int row, int column) {
  return PQgetisnull(r.get(), row, column) ? std::string() : PQgetvalue(r.get(), row, column);
}

// SQL null becomes 0; otherwise the leading decimal digits are read.
std::int64_t Number(const Result& r, int row, int column) {
  return PQgetisnull(r.get(), row, column)
             ? 0
             : std::strtoll(PQgetvalue(r.get(), row, column), nullptr, 10);
}

// Like the other Write functions, it reads columns by position, so the order must match the
// query's select list.
void WriteTotals(Connection& db, JsonWriter& json) {
  Result r = db.Query(kTotals);
  json.Key("totals").BeginObject();
  json.Key("machines").Number(Number(r, 0, 0));
  json.Key("applications").Number(Number(r, 0, 1));
  json.Key("data_classes").Number(Number(r, 0, 2));
  json.Key("events_estimate").Number(Number(r, 0, 3));
  json.Key("last_filed").Text(Text(r, 0, 4), kMaxTextBytes);
  json.EndObject();
}

void WriteMachines(Connection& db, JsonWriter& json) {
  Result r = db.Query(kMachines, {std::to_string(kMaxMachines)});
  json.Key("machines").BeginArray();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    json.BeginObject().Key("machine").Text(Text(r, i, 0), kMaxTextBytes);
    json.Key("first_seen").Text(Text(r, i, 1), kMaxTextBytes);
    json.Key("last_stored").Text(Text(r, i, 2), kMaxTextBytes);
    json.Key("last_filed").Text(Text(r, i, 3), kMaxTextBytes);
    json.Key("lag_seconds").Number(Number(r, i, 4));
    json.Key("filed_ago_seconds").Number(Number(r, i, 5));
    json.EndObject();
  }
  // True when the row count reaches the limit given to the query, which includes a fleet of
  // exactly kMaxMachines.
  json.EndArray().Key("machines_cut").Bool(PQntuples(r.get()) == kMaxMachines);
}

void WriteDataClasses(Connection& db, JsonWriter& json) {
  Result r = db.Query(kDataClasses, {std::to_string(kMaxDataClasses)});
  json.Key("data_classes").BeginArray();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    json.BeginObject().Key("application").Text(Text(r, i, 0), kMaxTextBytes);
    json.Key("class_id").Text(Text(r, i, 1), kMaxTextBytes);
    json.Key("version").Text(Text(r, i, 2), kMaxTextBytes);
    json.Key("name").Text(Text(r, i, 3), kMaxTextBytes);
    json.EndObject();
  }
  json.EndArray();
}

// The permissions a purpose may have, as stored, and as the JSON names them.
constexpr const char* kPurposes[] = {"marketing", "support", "product_enhancement"};
// The first text is compared with the stored value, the second becomes a JSON key. The position is
// the state index in ConsentCounts::states.
constexpr std::pair<const char*, const char*> kStates[] = {
    {"Accepted", "accepted"}, {"Rejected", "rejected"}, {"Unknown", "not_set"}};

struct ConsentCounts {
  std::int64_t machines = 0;
  std::int64_t states[3][3] = {};  // purpose, state
  std::string lastChanged;         // UTC text: compares as time
  // A row stands for n machines sharing one combination of states, with the purposes in columns 1
  // to 3 in the order of kPurposes. With n = 4 and Accepted, Rejected, Unknown, machines and the
  // three matching counters each grow by 4. A state not in kStates adds to machines alone.
  void Add(const Result& r, int row, std::int64_t n) {
    machines += n;
    for (int p = 0; p < 3; ++p) {
      for (int s = 0; s < 3; ++s) {
        if (Text(r, row, 1 + p) == kStates[s].first) states[p][s] += n;
      }
    }
    // An empty text sorts before any other, so a row without a time cannot displace a known one.
    lastChanged = std::max(lastChanged, Text(r, row, 5));
  }
  void Write(JsonWriter& json) const {
    json.Key("machines").Number(machines);
    json.Key("last_changed").Text(lastChanged, kMaxTextBytes);
    for (int p = 0; p < 3; ++p) {
      json.Key(kPurposes[p]).BeginObject();
      for (int s = 0; s < 3; ++s) json.Key(kStates[s].second).Number(states[p][s]);
      json.EndObject();
    }
  }
};

// Consent per purpose across machines, by each machine's newest change: the counts of all,
// and of the machines whose newest change each application made (the most machines first).
void WriteConsent(Connection& db, JsonWriter& json) {
  json.Key("consent");
  // Without consent data in the database the key is still written, as null, and kConsent is not
  // run.
  if (Text(db.Query(kHasConsent), 0, 0) != "t") {
    json.Null();
    return;
  }
  Result r = db.Query(kConsent, {std::to_string(kMaxConsentRows)});
  ConsentCounts all;
  std::vector<std::pair<std::string, ConsentCounts>> applications;
  std::map<std::string, std::size_t> place;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const std::int64_t n = Number(r, i, 4);
    // Column 6 marks rows that already span all applications. They go to the overall counts and
    // must not be added to an application as well.
    if (Number(r, i, 6) == 1) {
      all.Add(r, i, n);
      continue;
    }
    // The size before insertion is the index the new entry will get. An application's later rows
    // find that index again, whatever order the rows come in.
    const auto [it, added] = place.try_emplace(Text(r, i, 0), applications.size());
    if (added) applications.emplace_back(it->first, ConsentCounts());
    applications[it->second].second.Add(r, i, n);
  }
  // Sorting comes after the loop because it moves entries and makes the indexes in place stale.
  // Applications with equal counts keep the order in which they first appeared.
  std::stable_sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
    return a.second.machines > b.second.machines;
  });
  json.BeginObject();
  all.Write(json);
  json.Key("applications").BeginArray();
  for (std::size_t i = 0; i < applications.size() && i < kMaxConsentApplications; ++i) {
    json.BeginObject().Key("application").Text(applications[i].first, kMaxTextBytes);
    applications[i].second.Write(json);
    json.EndObject();
  }
  json.EndArray();
  // Either limit can cut the list: too many applications to show, or a query that filled its row
  // limit.
  json.Key("applications_cut")
      .Bool(applications.size() > kMaxConsentApplications || PQntuples(r.get()) == kMaxConsentRows);
  json.EndObject();
}

void WriteHealth(Connection& db, const std::vector<std::string>& collectors, JsonWriter& json) {
  Result r = db.Query(kHealth);
  json.Key("health").BeginObject();
  json.Key("last_filed").Text(Text(r, 0, 0), kMaxTextBytes);
  json.Key("filed_ago_seconds").Number(Number(r, 0, 1));
  json.Key("filed_5_minutes").Number(Number(r, 0, 2));
  json.Key("filed_1_hour").Number(Number(r, 0, 3));
  json.Key("server_time").Text(Text(r, 0, 4), kMaxTextBytes);
  json.Key("collectors").BeginArray();
  // Collectors are asked one after another, so waits add up: three that do not answer the
  // connection can hold the request for about three seconds.
  for (const std::string& address : collectors) {
    json.BeginObject().Key("address").Text(address, kMaxTextBytes);
    Http::ListenAddress target;
    std::string why;
    // An address that cannot be parsed is reported under its own entry, and the rest are still
    // asked.
    if (!Http::ParseListenAddress(address, false, &target, &why)) {
      json.Key("status").String("unusable address").EndObject();
      continue;
    }
    httplib::Client client(target.host, target.port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    auto res = client.Get("/health");
    // Means no HTTP response at all; an error response goes on below and shows its code in
    // http_status.
    if (!res) {
      json.Key("status").String("unreachable").EndObject();
      continue;
    }
    // Keeps the first line: "ok\nmore" gives "ok". Without a newline, find returns npos and substr
    // takes the whole body.
    json.Key("status").Text(res->body.substr(0, res->body.find('\n')), 64);
    json.Key("http_status").Number(res->status).EndObject();
  }
  json.EndArray().EndObject();
}

// The fixed-width form sorts as text in date order, which the comparisons of days below depend on.
// gmtime_r writes to a local struct, so concurrent requests do not share one.
std::string UtcDay(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Records per day (UTC, "YYYY-MM-DD") and data_classes.id.
using DayCounts = std::map<std::string, std::map<std::int64_t, std::int64_t>>;

// Adds the records filed in [from, to) to *counts.
void AddFiled(Connection& db, const std::string& from, const std::string& to, DayCounts* counts) {
  Result r = db.Query(kDailyFiledBetween, {from, to});
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    (*counts)[Text(r, i, 0)][Number(r, i, 1)] += Number(r, i, 2);
  }
}

// The result becomes the next watermark. Whatever lies before it is counted once and not looked at
// again, so the margin is what leaves recently filed records time to settle.
std::string SettledUntil(Connection& db, const std::string& settled, int margin) {
  return Text(db.Query(kSettledUntil, {settled, std::to_string(margin)}), 0, 0);
}

// (day, application, data class, version, events), in that order.
using DailyRow = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;

// The days of counts in [from, to).
DayCounts DaysBetween(const DayCounts& counts, const std::string& from, const std::string& to) {
  DayCounts out;
  // The end is exclusive: from the 4th to the 11th yields the 4th through the 10th.
  for (auto day = counts.lower_bound(from); day != counts.end() && day->first < to; ++day) {
    out.insert(*day);
  }
  return out;
}

// Adds to *counts the records filed since settled whose days are in [from, to).
void AddRecent(Connection& db, const std::string& settled, const std::string& from,
               const std::string& to, DayCounts* counts) {
  DayCounts recent;
  // Selected by filing time, not by day, so records of days outside the range can turn up and are
  // dropped in the loop. This part is recounted per request and not kept, as it may still change.
  AddFiled(db, settled, "infinity", &recent);
  for (const auto& [day, classes] : recent) {
    if (day < from || day >= to) continue;
    for (const auto& [id, n] : classes) (*counts)[day][id] += n;
  }
}

// The rows of counts under their data classes' names, in order, at most kMaxDailyRows.
std::vector<DailyRow> NamedRows(Connection& db, const DayCounts& counts) {
  Result names = db.Query(kDataClassNames);
  std::map<std::int64_t, int> row;
  for (int i = 0; i < PQntuples(names.get()); ++i) row[Number(names, i, 0)] = i;
  std::vector<DailyRow> rows;
  for (const auto& [day, classes] : counts) {
    for (const auto& [id, n] : classes) {
      const auto it = row.find(id);
      // A count whose data class has no name row is left out.
      if (it == row.end()) continue;
      rows.emplace_back(day, Text(names, it->second, 1), Text(names, it->second, 2),
                        Text(names, it->second, 3), n);
    }
  }
  // Tuples compare by day first, then by names, so cutting after the sort keeps the earliest days.
  std::sort(rows.begin(), rows.end());
  if (rows.size() > static_cast<std::size_t>(kMaxDailyRows)) rows.resize(kMaxDailyRows);
  return rows;
}

// The rows as PostgreSQL counts them from the events table (before the kept counts are ready).
std::vector<DailyRow> QueriedRows(Connection& db, const std::string& from, const std::string& to) {
  // The days become UTC midnights, such as "... 00:00:00+00", so the session's time zone has no
  // say in where a day starts.
  Result r =
      db.Query(kDaily, {from + " 00:00:00+00", to + " 00:00:00+00", std::to_string(kMaxDailyRows)});
  std::vector<DailyRow> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    rows.emplace_back(Text(r, i, 0), Text(r, i, 1), Text(r, i, 2), Text(r, i, 3), Number(r, i, 4));
  }
  return rows;
}

// The daily document; keptUntil is the kept counts' watermark, or null when PostgreSQL counted.
std::string DailyDocument(const std::string& from, const std::string& to,
                          const std::string* keptUntil, const std::vector<DailyRow>& rows) {
  JsonWriter json;
  json.BeginObject().Key("from").String(from).Key("to").String(to);
  // One pointer decides both keys: "kept" comes with kept_until, "query" without it.
  json.Key("source").String(keptUntil != nullptr ? "kept" : "query");
  if (keptUntil != nullptr) json.Key("kept_until").Text(*keptUntil, 64);
  json.Key("rows").BeginArray();
  for (const auto& [day, application, dataClass, version, events] : rows) {
    json.BeginObject().Key("day").Text(day, 16);
    json.Key("application").Text(application, kMaxTextBytes);
    json.Key("data_class").Text(dataClass, kMaxTextBytes);
    json.Key("version").Text(version, kMaxTextBytes);
    json.Key("events").Number(events);
    json.EndObject();
  }
  json.EndArray().Key("rows_cut").Bool(rows.size() == static_cast<std::size_t>(kMaxDailyRows));
  json.EndObject();
  return json.Document();
}

}  // namespace

// State shared by the counting thread and concurrent Daily calls. The mutex guards the other three
// members, and settled and counts must change together, or records would be missed or counted
// twice.
struct FleetData::Kept {
  std::mutex mutex;
  bool ready = false;
  std::string settled = "-infinity";  // counts holds every record filed before it
  DayCounts counts;
};

FleetData::FleetData(std::string conninfo, std::vector<std::string> collectors, int settleSeconds)
    : conninfo_(std::move(conninfo)),
      collectors_(std::move(collectors)),
      settleSeconds_(settleSeconds),
      kept_(std::make_unique<Kept>()) {}

// The thread uses this object's members, so it must end before they go. The wait can last as long
// as the scan does.
FleetData::~FleetData() {
  if (counting_.joinable()) counting_.join();
}

// Call it once per object: assigning to a std::thread that is still joinable ends the program.
void FleetData::StartCounting() {
  counting_ = std::thread([this] {
    try {
      std::unique_ptr<Connection> db = Open(conninfo_);
      // Must follow Open, whose settings it overrides. It affects this connection alone; requests
      // have their own.
      db->Run("SET statement_timeout = '600s'");  // the one scan of the whole table
      // Fixed before the scan, so the scan has a definite end and Daily can carry on from exactly
      // that point.
      const std::string settled = SettledUntil(*db, "-infinity", settleSeconds_);
      DayCounts counts;
      AddFiled(*db, "-infinity", settled, &counts);
      // Locked only after the scan, so requests meanwhile see ready as false and use the query
      // instead of waiting.
      std::lock_guard<std::mutex> lock(kept_->mutex);
      kept_->counts = std::move(counts);
      kept_->settled = settled;
      kept_->ready = true;
    } catch (const std::exception&) {
      // Daily() goes on counting from the table.
    }
  });
}

// False covers two cases, a role that can write and a database that cannot be asked; *why is set
// in both.
bool FleetData::Check(std::string* why) const {
  try {
    std::unique_ptr<Connection> db = Open(conninfo_);
    Result r = db->Query(kCanWrite);
    if (Text(r, 0, 0) == "t") {
      *why =
          "the connection's role may change the events table; the fleet view runs under a "
          "read-only role (docs/dashboard.md, zelvo-analytics-fleet-view --prepare)";
      return false;
    }
  } catch (const FleetError& e) {
    *why = e.what();
    return false;
  }
  return true;
}

// All parts share one connection and one writer. A database error in any of them leaves by
// exception, so no partial document is returned.
std::string FleetData::Overview() const {
  std::unique_ptr<Connection> db = Open(conninfo_);
  JsonWriter json;
  json.BeginObject();
  WriteTotals(*db, json);
  WriteMachines(*db, json);
  WriteDataClasses(*db, json);
  WriteConsent(*db, json);
  WriteHealth(*db, collectors_, json);
  json.EndObject();
  return json.Document();
}

std::string FleetData::Daily(std::int64_t days) const {
  const std::time_t now = std::time(nullptr);
  // Today counts as one of the days and the end is exclusive: 7 days asked for on the 10th run
  // from the 4th up to, not including, the 11th.
  const std::string from = UtcDay(now - (days - 1) * 86400), to = UtcDay(now + 86400);
  std::unique_ptr<Connection> db = Open(conninfo_);
  std::unique_lock<std::mutex> lock(kept_->mutex);
  if (!kept_->ready) {
    // Released before the query over the events table, which would otherwise hold up other
    // requests and the counting thread.
    lock.unlock();
    return DailyDocument(from, to, nullptr, QueriedRows(*db, from, to));
  }
  const std::string settled = SettledUntil(*db, kept_->settled, settleSeconds_);
  // Runs under the lock so that two requests cannot add the same interval twice. From a watermark
  // of 10:00 to a new one of 10:05, it adds the records filed in [10:00, 10:05).
  AddFiled(*db, kept_->settled, settled, &kept_->counts);
  // Moved only after the records were added; if the query throws, the next request tries the same
  // interval again.
  kept_->settled = settled;
  // A copy of the asked days, so the slower queries below can run unlocked.
  DayCounts counts = DaysBetween(kept_->counts, from, to);
  lock.unlock();
  // Uses this request's own watermark, the one its copy ends at; kept_->settled may have moved on
  // by now.
  AddRecent(*db, settled, from, to, &counts);
  return DailyDocument(from, to, &settled, NamedRows(*db, counts));
}

bool Prepare(const std::string& conninfo, const std::string& role, std::string* why) {
  try {
    // A plain Connection and not Open, whose read-only session would refuse the statements below.
    Connection db(conninfo);
    // Each statement is sent separately, so when a later one fails, the indexes built before it
    // stay.
    for (int i = 0; i < kPrepareIndexCount; ++i) db.Run(kPrepareIndexes[i]);
    // A role name cannot be a query parameter, so it is quoted into the statement: fleet view
    // becomes "fleet view" in double quotes. libpq allocates the text, so it is copied and then
    // released with PQfreemem.
    char* quoted = PQescapeIdentifier(db.Get(), role.c_str(), role.size());
    if (!quoted) throw FleetError(PQerrorMessage(db.Get()));
    const std::string grant = std::string(kGrantSelect) + quoted;
    PQfreemem(quoted);
    db.Run(grant.c_str());
  } catch (const FleetError& e) {
    *why = e.what();
    return false;
  }
  return true;
}

}  // namespace FleetView
}  // namespace Zelvo
