/*
 * Turns the service's SQLite database into three JSON documents, one per public method of
 * DeviceData. Overview opens a Connection and hands its handle and one JsonWriter through a chain
 * of Write functions, so the order of those calls is the order of the members in the response.
 * Series works in stages: ChartAxis fixes the buckets, ReadSeriesNames numbers the series,
 * CountRecords fills one vector per number, and only then is JSON written. Latest goes through
 * StoredEvents instead of a Connection. Statements borrow the handle, so they must end before the
 * Connection does.
 */
#include "dashboard/device_data.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/forward/outbox.h"
#include "daemon/store/database_lock.h"
#include "daemon/store/database_size.h"
#include "daemon/store/sqlite_statement.h"
#include "daemon/store/stored_events.h"
#include "dashboard/json_writer.h"

namespace Zelvo {
namespace Dashboard {

namespace {

namespace Daemon = Zelvo::Analytics::Daemon;

// Constant text only; every value is a bound parameter.
// Each version's count by the index events_by_class, without reading the events themselves.
constexpr const char* kClasses =
    "SELECT a.name, a.first_seen, a.last_seen, d.id, d.class_id, d.version, d.name, "
    "       d.registered_at, (SELECT COUNT(*) FROM events e WHERE e.data_class_id = d.id) "
    "FROM data_classes d JOIN applications a ON a.id = d.app_id "
    "ORDER BY a.name, d.class_id, d.registered_at, d.id LIMIT ?1";
constexpr const char* kFields =
    "SELECT field_id, name, type, nullable FROM data_class_fields WHERE data_class_id = ?1 "
    "ORDER BY position LIMIT ?2";
constexpr const char* kTotals =
    "SELECT (SELECT COUNT(*) FROM applications), (SELECT COUNT(*) FROM data_classes), "
    "       (SELECT COUNT(*) FROM events), (SELECT COUNT(*) FROM sessions)";
// The first five columns here and in kConsentHistory must stay in the same order, because
// WriteConsentRow reads both by index.
constexpr const char* kConsent =
    "SELECT marketing, support, product_enhancement, timestamp, consent_source FROM consent";
// Newest first: the ids rise with each change.
constexpr const char* kConsentHistory =
    "SELECT marketing, support, product_enhancement, timestamp, consent_source, received_at "
    "FROM consent_history ORDER BY id DESC LIMIT ?1";
constexpr const char* kConsentChanges = "SELECT COUNT(*) FROM consent_history";
constexpr const char* kSettings =
    "SELECT name, value, source, recorded_at FROM settings ORDER BY name LIMIT ?1";
// Whether a table is there: a database of an older schema has no consent_history or
// settings.
constexpr const char* kHasTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::int64_t kMaxSettings = 32;
// Takes the rows with the lowest and the highest id, not the smallest and largest time. With no
// events it still returns one row, of two NULLs.
constexpr const char* kRecordTimes =
    "SELECT (SELECT received_at FROM events ORDER BY id LIMIT 1), "
    "       (SELECT received_at FROM events ORDER BY id DESC LIMIT 1)";
// strftime yields text, hence the casts. An aggregate without GROUP BY returns a row even for an
// empty table, here with both columns NULL.
constexpr const char* kStoredRange =
    "SELECT CAST(strftime('%s', MIN(received_at)) AS INTEGER), "
    "       CAST(strftime('%s', MAX(received_at)) AS INTEGER) FROM events";
// ?1 from, ?2 to (seconds since 1970). received_at is the service's "YYYY-MM-DDTHH:MM:SSZ",
// whose order as text is its order in time. The rows are counted into buckets by the caller:
// SQLite would sort them to group them, which costs several times the reading.
constexpr const char* kSeriesRows =
    "SELECT data_class_id, received_at FROM events "
    "WHERE received_at >= strftime('%Y-%m-%dT%H:%M:%SZ', ?1, 'unixepoch') "
    "  AND received_at < strftime('%Y-%m-%dT%H:%M:%SZ', ?2, 'unixepoch')";
// The order puts all versions of one data class of an application next to each other, which
// ReadSeriesNames relies on to merge them.
constexpr const char* kSeriesNames =
    "SELECT d.id, a.name, d.class_id FROM data_classes d JOIN applications a ON a.id = d.app_id "
    "ORDER BY a.name, d.class_id";

// The steps of the chart's time axis, the finest first.
constexpr std::int64_t kBucketLadder[] = {60,       5 * 60,   15 * 60,   30 * 60,  3600,
                                          3 * 3600, 6 * 3600, 12 * 3600, 24 * 3600};

// A read-only connection for the length of one request.
class Connection {
 public:
  // A constructor that throws gets no destructor call, so the handle is closed here. SQLite
  // usually hands one out even when opening fails, and the message must be copied first because it
  // belongs to that handle. Without a handle the text comes from the result code, and closing null
  // does nothing.
  explicit Connection(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw Daemon::StorageError(path + ": cannot be opened: " + why);
    }
    // A read that meets a lock is retried for up to 2000 milliseconds before SQLite reports the
    // database as busy.
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Connection() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* Get() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Gives 0 when stat fails, so a write-ahead log that does not exist counts as no bytes.
std::int64_t FileBytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

std::int64_t Pragma(sqlite3* db, const char* sql) {
  Daemon::Stmt st(db, sql);
  return st.Run().Step() ? st.Int(0) : 0;
}

// Folds the flat rows of kClasses into nested objects: a new application object starts whenever
// the name differs from the previous row's. This works only while the query sorts by application
// name first; otherwise one application would appear in several pieces.
void WriteClasses(sqlite3* db, JsonWriter& json) {
  Daemon::Stmt classes(db, kClasses);
  Daemon::Stmt fields(db, kFields);
  classes.Run().Bind(kMaxDataClasses);
  json.Key("applications").BeginArray();
  std::string application;
  // Tells "no application yet" from an application whose name is empty, since both would compare
  // equal to the initial string.
  bool open = false;
  std::int64_t rows = 0;
  while (classes.Step()) {
    ++rows;
    const std::string name = classes.Utf8Text(0);
    if (!open || name != application) {
      if (open) json.EndArray().EndObject();
      json.BeginObject().Key("name").Text(name, kMaxTextBytes);
      json.Key("first_seen").Text(classes.Utf8Text(1), kMaxTextBytes);
      json.Key("last_seen").Text(classes.Utf8Text(2), kMaxTextBytes);
      json.Key("classes").BeginArray();
      application = name;
      open = true;
    }
    json.BeginObject().Key("class_id").Text(classes.Utf8Text(4), kMaxTextBytes);
    json.Key("version").Text(classes.Utf8Text(5), kMaxTextBytes);
    json.Key("name").Text(classes.Utf8Text(6), kMaxTextBytes);
    json.Key("registered_at").Text(classes.Utf8Text(7), kMaxTextBytes);
    json.Key("events").Number(classes.Int(8));
    json.Key("fields").BeginArray();
    // The same prepared statement serves each version in turn. Column 3 is the row's id in
    // data_classes, the key the fields refer to, and not the class_id of column 4.
    fields.Run().Bind(classes.Int(3)).Bind(kMaxFields);
    while (fields.Step()) {
      json.BeginObject().Key("id").Text(fields.Utf8Text(0), kMaxTextBytes);
      json.Key("name").Text(fields.Utf8Text(1), kMaxTextBytes);
      json.Key("type").Text(fields.Utf8Text(2), kMaxTextBytes);
      json.Key("nullable").Text(fields.Utf8Text(3), kMaxTextBytes);
      json.EndObject();
    }
    json.EndArray().EndObject();
  }
  // The loop closes an application only when the next one starts, so the last is closed here.
  // Without rows there is nothing to close and the array stays empty.
  if (open) json.EndArray().EndObject();
  json.EndArray();
  // The query's LIMIT ends the reading at kMaxDataClasses rows, so reaching that number means that
  // more may follow, also for the last application listed.
  json.Key("classes_cut").Bool(rows == kMaxDataClasses);
}

void WriteTotals(sqlite3* db, JsonWriter& json) {
  Daemon::Stmt st(db, kTotals);
  // A SELECT of scalar subqueries has exactly one row, even over empty tables.
  st.Run().Step();
  json.Key("totals").BeginObject();
  json.Key("applications").Number(st.Int(0));
  json.Key("data_classes").Number(st.Int(1));
  json.Key("events").Number(st.Int(2));
  json.Key("sessions").Number(st.Int(3));
  json.EndObject();
}

// SQLite refuses to prepare a SELECT on a table that does not exist, so callers ask here before
// preparing theirs.
bool HasTable(sqlite3* db, const char* name) {
  Daemon::Stmt st(db, kHasTable);
  return st.Run().BindUtf8(name).Step() && st.Int(0) > 0;
}

// The members of a consent row (of consent or consent_history), from its first column on.
void WriteConsentRow(const Daemon::Stmt& st, JsonWriter& json) {
  // The statement must stand on a row and the caller must have opened the object; the history adds
  // its own member after these.
  json.Key("marketing").Text(st.Utf8Text(0), kMaxTextBytes);
  json.Key("support").Text(st.Utf8Text(1), kMaxTextBytes);
  json.Key("product_enhancement").Text(st.Utf8Text(2), kMaxTextBytes);
  json.Key("timestamp").Text(st.Utf8Text(3), kMaxTextBytes);
  json.Key("consent_source").Text(st.Utf8Text(4), kMaxTextBytes);
}

// The changes of the consent, newest first (null for a database that keeps none), and how
// many the database holds.
void WriteConsentHistory(sqlite3* db, JsonWriter& json) {
  // The name goes out before the check, so the member is present in every response, as null or as
  // an object.
  json.Key("consent_history");
  if (!HasTable(db, "consent_history")) {
    json.Null();
    return;
  }
  // The total is counted apart because the list is limited: 250 changes give a total of 250 and a
  // list of the newest 100.
  Daemon::Stmt count(db, kConsentChanges);
  count.Run().Step();
  json.BeginObject().Key("total").Number(count.Int(0)).Key("changes").BeginArray();
  Daemon::Stmt st(db, kConsentHistory);
  st.Run().Bind(kMaxConsentChanges);
  while (st.Step()) {
    json.BeginObject();
    WriteConsentRow(st, json);
    json.Key("received_at").Text(st.Utf8Text(5), kMaxTextBytes);
    json.EndObject();
  }
  json.EndArray().EndObject();
}

void WriteConsent(sqlite3* db, JsonWriter& json) {
  Daemon::Stmt st(db, kConsent);
  json.Key("consent");
  // Only the first row is read; an empty table gives null. The history follows as a sibling member
  // in either case.
  if (!st.Run().Step()) {
    json.Null();
  } else {
    json.BeginObject();
    WriteConsentRow(st, json);
    json.EndObject();
  }
  WriteConsentHistory(db, json);
}

// The settings the service recorded (its retention limits, each with its source and when it
// was recorded), by name; null when the database holds none.
void WriteSettings(sqlite3* db, JsonWriter& json) {
  json.Key("settings");
  if (!HasTable(db, "settings")) {
    json.Null();
    return;
  }
  Daemon::Stmt st(db, kSettings);
  st.Run().Bind(kMaxSettings);
  // The object is opened at the first row only, so that an empty table gives null just as a
  // missing one does.
  bool any = false;
  while (st.Step()) {
    if (!any) json.BeginObject();
    any = true;
    json.Key(st.Utf8Text(0)).BeginObject();
    json.Key("value").Number(st.Int(1));
    json.Key("source").Text(st.Utf8Text(2), kMaxTextBytes);
    json.Key("recorded_at").Text(st.Utf8Text(3), kMaxTextBytes);
    json.EndObject();
  }
  if (any) {
    json.EndObject();
  } else {
    json.Null();
  }
}

// The service that holds the database's lock, as its lock file names it (as for
// `zelvo-analytics status`): null when none runs.
void WriteService(const std::string& path, JsonWriter& json) {
  const std::optional<Daemon::DatabaseHolder> holder = Daemon::DatabaseLock::Holder(path);
  json.Key("service");
  if (!holder) {
    json.Null();
    return;
  }
  json.BeginObject().Key("pid").Number(holder->pid);
  json.Key("version").Text(holder->version, kMaxTextBytes);
  // The write state has the lock record's own limit instead of kMaxTextBytes.
  json.Key("write_state").Text(holder->writeState, Daemon::kHolderRecordBytes);
  json.EndObject();
}

void WriteForwarding(const std::string& path, JsonWriter& json) {
  Daemon::ForwardStatus status;
  std::string error;
  json.Key("forwarding").BeginObject();
  // A failure becomes an error member of this object instead of an exception, so the rest of the
  // overview is still delivered.
  if (!Daemon::ReadForwardStatus(path, &status, &error)) {
    json.Key("error").Text(error, kMaxTextBytes).EndObject();
    return;
  }
  json.Key("configured").Bool(status.everForwarded);
  json.Key("outbox").Number(status.outbox);
  json.Key("mark").Number(status.mark);
  json.Key("forwarded_at").Text(status.forwardedAt, kMaxTextBytes);
  json.Key("last_record_time").Text(status.lastRecordTime, kMaxTextBytes);
  json.Key("last_application").Text(status.lastApplication, kMaxTextBytes);
  json.Key("connection").Text(status.connection, kMaxTextBytes);
  json.Key("connection_since").Text(status.connectionSince, kMaxTextBytes);
  json.Key("detail").Text(status.detail, kMaxTextBytes);
  json.EndObject();
}

void WriteStorage(sqlite3* db, const std::string& path, JsonWriter& json) {
  json.Key("storage").BeginObject();
  // Paths can exceed kMaxTextBytes, so this text has a wider limit.
  json.Key("path").Text(path, 4096);
  json.Key("file_bytes").Number(FileBytes(path));
  // SQLite keeps the write-ahead log beside the database under the same name with "-wal" added.
  json.Key("wal_bytes").Number(FileBytes(path + "-wal"));
  json.Key("page_size").Number(Pragma(db, "PRAGMA page_size"));
  json.Key("pages").Number(Pragma(db, "PRAGMA page_count"));
  const std::int64_t pages = Pragma(db, "PRAGMA page_count");
  const std::int64_t freePages = Pragma(db, "PRAGMA freelist_count");
  const std::int64_t pageSize = Pragma(db, "PRAGMA page_size");
  json.Key("free_pages").Number(freePages);
  json.Key("bound_bytes")
      .Number(Daemon::BoundBytes(pages, freePages, pageSize,
                                 Pragma(db, "PRAGMA auto_vacuum") == 2 /* INCREMENTAL */));
  json.Key("schema_version").Number(Pragma(db, "PRAGMA user_version"));
  // With no events both columns are NULL, yet there is a row to read.
  Daemon::Stmt times(db, kRecordTimes);
  times.Run().Step();
  json.Key("oldest_record").Text(times.Utf8Text(0), kMaxTextBytes);
  json.Key("newest_record").Text(times.Utf8Text(1), kMaxTextBytes);
  WriteSettings(db, json);
  WriteService(path, json);
  json.EndObject();
}

// The chart's time axis: from (a whole number of steps) to to, in buckets of step seconds.
struct TimeAxis {
  // Rounded down by ChartAxis to a multiple of step, so it can lie before the start asked for.
  std::int64_t from = 0;
  // Exclusive and not rounded, so the last bucket may cover less than a whole step.
  std::int64_t to = 0;
  std::int64_t step = 0;
  // The length of the x array and of each series that has counts.
  std::int64_t buckets = 0;
};

// The query's span; where it leaves an end open, that of the stored records (the last hour
// when there are none).
TimeAxis ChartAxis(sqlite3* db, const SeriesQuery& query) {
  TimeAxis axis;
  // The stored range is queried only when an end is missing; a given end then replaces the stored
  // one below.
  if (!query.from || !query.to) {
    Daemon::Stmt range(db, kStoredRange);
    range.Run().Step();
    axis.from = range.Int(0);
    // One second is added because the end is exclusive; the newest record would otherwise fall
    // outside the chart.
    axis.to = range.Int(1) + 1;
    if (axis.from == 0) {  // nothing stored: the last hour
      axis.to = static_cast<std::int64_t>(std::time(nullptr));
      axis.from = axis.to - 3600;
    }
  }
  if (query.from) axis.from = *query.from;
  if (query.to) axis.to = *query.to;
  // An empty or reversed range becomes one second long, which leaves at least one bucket: from
  // 5000 to 1000 turns into 5000 to 5001.
  if (axis.to <= axis.from) axis.to = axis.from + 1;
  // The step comes from the span before from is rounded, since the rounding needs the step. Its
  // double remainder also rounds times before 1970 downwards: -10 with step 60 becomes -60, not 0.
  axis.step = BucketSeconds(axis.from, axis.to);
  // Whole steps, so that a zoom keeps the same points.
  axis.from -= ((axis.from % axis.step) + axis.step) % axis.step;
  // Rounds up so that a partial last step has its bucket. From 1000 to 5000 the step is 60, from
  // becomes 960, and (4040 + 59) / 60 gives 68 buckets, the last starting at 4980.
  axis.buckets = (axis.to - axis.from + axis.step - 1) / axis.step;
  return axis;
}

void WriteAxis(const TimeAxis& axis, JsonWriter& json) {
  json.Key("from").Number(axis.from).Key("to").Number(axis.to).Key("step").Number(axis.step);
  json.Key("x").BeginArray();
  // Each x is the start of its bucket, in the same order as the counts of every series.
  for (std::int64_t i = 0; i < axis.buckets; ++i) json.Number(axis.from + i * axis.step);
  json.EndArray();
}

// Each data-class version's series: its application and data class, the first kMaxSeries
// of them by name.
struct SeriesNames {
  // Several ids can share an index, as all versions of a data class are drawn as one series.
  std::map<std::int64_t, std::size_t> seriesOf;  // data_classes.id: its index in names
  std::vector<std::pair<std::string, std::string>> names;
  // Set when at least one pair found no room within kMaxSeries.
  bool cut = false;
};

SeriesNames ReadSeriesNames(sqlite3* db) {
  SeriesNames series;
  Daemon::Stmt st(db, kSeriesNames);
  st.Run();
  while (st.Step()) {
    std::pair<std::string, std::string> name(st.Utf8Text(1), st.Utf8Text(2));
    // Comparing with the last name alone is enough because equal pairs are adjacent. If ids 3 and
    // 7 are both versions of one class, the first adds the name and the second only maps to it.
    if (series.names.empty() || series.names.back() != name) {
      if (series.names.size() == static_cast<std::size_t>(kMaxSeries)) {
        series.cut = true;
        // The ids of a pair left out get no entry in seriesOf, which is how CountRecords knows to
        // pass over their records.
        continue;
      }
      series.names.push_back(std::move(name));
    }
    // Reached for a new pair and for a repeated one; in both cases the series is the last in
    // names.
    series.seriesOf[st.Int(0)] = series.names.size() - 1;
  }
  return series;
}

// The records of each series in each bucket of the axis; empty for a series without any.
std::vector<std::vector<std::int64_t>> CountRecords(sqlite3* db, const TimeAxis& axis,
                                                    const SeriesNames& series) {
  std::vector<std::vector<std::int64_t>> counts(series.names.size());
  Daemon::Stmt st(db, kSeriesRows);
  st.Run().Bind(axis.from).Bind(axis.to);
  while (st.Step()) {
    const auto of = series.seriesOf.find(st.Int(0));
    const std::optional<std::int64_t> at = UtcSeconds(st.Utf8Text(1));
    // The query compares texts, so the time is checked again as a number before it becomes an
    // index. A text ending in 00:00:60 sorts before 00:01:00 but is the same second; with that as
    // the end, it must be dropped here.
    if (of == series.seriesOf.end() || !at || *at < axis.from || *at >= axis.to) continue;
    std::vector<std::int64_t>& c = counts[of->second];
    // Allocated at the first record, so a series without records stays empty and Series can leave
    // it out.
    if (c.empty()) c.assign(static_cast<std::size_t>(axis.buckets), 0);
    // With from 960 and step 60, a record at 1085 is 125 seconds in and counts in bucket 2. The
    // check above and the rounded-up bucket count keep the index in range.
    ++c[static_cast<std::size_t>((*at - axis.from) / axis.step)];
  }
  return counts;
}

}  // namespace

std::optional<std::int64_t> UtcSeconds(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS", then anything (the service writes "Z").
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // Reads a fixed number of digits and accepts nothing else, neither sign nor space. The length
  // check above covers the furthest position read, 18.
  auto number = [&](std::size_t at, std::size_t digits, std::int64_t* out) {
    std::int64_t n = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      n = n * 10 + (text[i] - '0');
    }
    *out = n;
    return true;
  };
  std::int64_t y, m, d, hh, mm, ss;
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (!number(0, 4, &y) || !number(5, 2, &m) || !number(8, 2, &d) || !number(11, 2, &hh) ||
      !number(14, 2, &mm) || !number(17, 2, &ss) || m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 ||
      mm > 59 || ss > 60) {
    return std::nullopt;
  }
  // Days from 1970-01-01 of the proleptic Gregorian date (H. Hinnant's days_from_civil).
  y -= m <= 2;
  // The Gregorian calendar repeats every 400 years, which are 146097 days. Years start in March
  // here, so January and February belong to the year before.
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March. With February last, a leap day falls at the year's end and shifts no other
  // month: for 1 April, (153 * 1 + 2) / 5 gives the 31 days of March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-03-01 the era is 5, yoe 24, doy 0 and doe 8766, so 730485 + 8766 - 719468 gives day
  // 19783.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// Takes the first step of the ladder whose bucket count, rounded up, fits kMaxBuckets. One day
// needs 1440 buckets of a minute, which is too many, but 288 of five minutes, so the result is
// 300.
std::int64_t BucketSeconds(std::int64_t from, std::int64_t to) {
  const std::int64_t span = std::max<std::int64_t>(to - from, 1);
  for (std::int64_t step : kBucketLadder) {
    if ((span + step - 1) / step <= kMaxBuckets) return step;
  }
  const std::int64_t day = 24 * 3600;
  // Reached only by spans of more than 1000 days, for which even daily buckets are too many. 2500
  // days give (2500 + 999) / 1000 = 3, so each bucket is three days wide.
  const std::int64_t days = (span + day - 1) / day;
  return day * ((days + kMaxBuckets - 1) / kMaxBuckets);
}

// The document is returned only once complete; an exception from any of the steps discards what
// was written so far.
std::string DeviceData::Overview() const {
  Connection db(path_);
  JsonWriter json;
  json.BeginObject();
  WriteTotals(db.Get(), json);
  WriteClasses(db.Get(), json);
  WriteConsent(db.Get(), json);
  WriteStorage(db.Get(), path_, json);
  // Forwarding and the service's lock are looked up by path, not through the open connection.
  WriteForwarding(path_, json);
  json.EndObject();
  return json.Document();
}

std::string DeviceData::Series(const SeriesQuery& query) const {
  Connection db(path_);
  const TimeAxis axis = ChartAxis(db.Get(), query);
  const SeriesNames names = ReadSeriesNames(db.Get());
  // Needs both earlier results: the axis gives the number of buckets, the names the number of
  // series. counts[i] belongs to names.names[i].
  const std::vector<std::vector<std::int64_t>> counts = CountRecords(db.Get(), axis, names);
  JsonWriter json;
  json.BeginObject();
  WriteAxis(axis, json);
  json.Key("series").BeginArray();
  for (std::size_t i = 0; i < names.names.size(); ++i) {
    // Skips a series without records in the range; those written carry a count for each bucket,
    // zeros included.
    if (counts[i].empty()) continue;
    json.BeginObject().Key("application").Text(names.names[i].first, kMaxTextBytes);
    json.Key("data_class").Text(names.names[i].second, kMaxTextBytes);
    json.Key("counts").BeginArray();
    for (std::int64_t c : counts[i]) json.Number(c);
    json.EndArray().EndObject();
  }
  json.EndArray().Key("series_cut").Bool(names.cut).EndObject();
  return json.Document();
}

std::string DeviceData::Latest(const LatestQuery& query) const {
  std::string error;
  std::unique_ptr<Daemon::StoredEvents> db = Daemon::StoredEvents::Open(path_, &error);
  // Open reports failure through a null result, which is turned into the same exception that the
  // other two methods throw, so the endpoint answers alike.
  if (!db) throw Daemon::StorageError(path_ + ": cannot be opened: " + error);
  Daemon::EventFilter filter;
  filter.application = query.application;
  filter.dataClass = query.dataClass;
  // Holds the bounds for any caller, whatever it checked: 0 becomes 1, and 9999 becomes
  // kMaxLatest.
  filter.limit = std::clamp<std::int64_t>(query.limit, 1, kMaxLatest);
  const std::vector<Daemon::StoredEvent> events = db->Events(filter);
  // The rows are already in events, so the database is closed before the JSON is built.
  db.reset();
  JsonWriter json;
  json.BeginObject().Key("records").BeginArray();
  // Walks backwards because Events is taken to list the oldest of the chosen records first.
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    json.BeginObject().Key("id").Number(e->id);
    json.Key("application").Text(e->application, kMaxTextBytes);
    json.Key("data_class").Text(e->dataClass, kMaxTextBytes);
    json.Key("version").Text(e->dataClassVersion, kMaxTextBytes);
    json.Key("session_id").Text(e->sessionId, kMaxTextBytes);
    json.Key("position").Number(e->position);
    json.Key("event_time").Text(e->eventTime, kMaxTextBytes);
    json.Key("received_at").Text(e->receivedAt, kMaxTextBytes);
    // The record goes out as a string, not as nested JSON, so a cut one leaves the document well
    // formed and is marked by record_cut.
    json.Key("record").Text(e->record, kMaxRecordBytes);
    json.EndObject();
  }
  json.EndArray().EndObject();
  return json.Document();
}

}  // namespace Dashboard
}  // namespace Zelvo
