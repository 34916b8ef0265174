#include "collector/pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace Zelvo::Analytics::Collector {

const char* const kSchemaSql = R"sql(
SELECT pg_advisory_xact_lock(7297146617);
CREATE TABLE IF NOT EXISTS machines (
  id          bigserial PRIMARY KEY,
  machine_id  text NOT NULL UNIQUE,
  first_seen  timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS applications (
  id          bigserial PRIMARY KEY,
  name        text NOT NULL UNIQUE,
  first_seen  timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS data_classes (
  id              bigserial PRIMARY KEY,
  application_id  bigint NOT NULL REFERENCES applications(id),
  class_id        text NOT NULL,
  version         text NOT NULL,
  name            text NOT NULL,
  UNIQUE (application_id, class_id, version)
);
CREATE TABLE IF NOT EXISTS sessions (
  id              bigserial PRIMARY KEY,
  machine_id      bigint NOT NULL REFERENCES machines(id),
  application_id  bigint NOT NULL REFERENCES applications(id),
  session_id      text NOT NULL,
  app_version     text NOT NULL,
  session_number  bigint NOT NULL,
  user_id         text NOT NULL,
  os_version      text NOT NULL,
  environment     text NOT NULL,
  start_time      text NOT NULL,
  UNIQUE (machine_id, application_id, session_id)
);
CREATE TABLE IF NOT EXISTS events (
  id               bigserial PRIMARY KEY,
  session_id       bigint NOT NULL,
  record_number    bigint NOT NULL,
  previous_record  bigint,
  data_class_id    bigint NOT NULL,
  event_time       text NOT NULL,
  record           jsonb,
  record_text      text,
  stored_at        timestamptz NOT NULL,
  received_at      timestamptz NOT NULL DEFAULT now(),
  stream_sequence  bigint NOT NULL,
  UNIQUE (session_id, record_number)
);
ALTER TABLE events ADD COLUMN IF NOT EXISTS previous_record bigint;
ALTER TABLE events ADD COLUMN IF NOT EXISTS record_text text;
ALTER TABLE events ALTER COLUMN record DROP NOT NULL;
-- The collector files a record's session and data class in the transaction that files the
-- record; a foreign-key check on every event row would cost more than the insert.
ALTER TABLE events DROP CONSTRAINT IF EXISTS events_session_id_fkey;
ALTER TABLE events DROP CONSTRAINT IF EXISTS events_data_class_id_fkey;
DROP FUNCTION IF EXISTS zelvo_store_event(jsonb, bigint, boolean);
CREATE INDEX IF NOT EXISTS events_by_class ON events(data_class_id);
-- Rows come in filing order, so a block range index finds a time range as well as a b-tree
-- would, and collectors inserting side by side do not all write its last page.
DROP INDEX IF EXISTS events_by_received;
CREATE INDEX IF NOT EXISTS events_by_received_range ON events USING brin (received_at);
CREATE OR REPLACE VIEW event_list AS
  SELECT e.id, m.machine_id AS machine, a.name AS application, s.session_id,
         e.record_number, d.class_id AS data_class, d.version AS data_class_version,
         e.event_time, e.stored_at, e.received_at, e.record, e.previous_record, e.record_text
  FROM events e
  JOIN sessions s ON s.id = e.session_id
  JOIN machines m ON m.id = s.machine_id
  JOIN applications a ON a.id = s.application_id
  JOIN data_classes d ON d.id = e.data_class_id;
-- Each machine's consent changes as its service kept them: unique by machine, the device
-- database that kept them (a database made afresh numbers its changes from 1 again) and the
-- change's number, so that a change delivered again is a duplicate and a new database's are
-- not. A machine's newest is that of the latest database, then the highest number.
CREATE TABLE IF NOT EXISTS consent_changes (
  id                   bigserial PRIMARY KEY,
  machine_id           bigint NOT NULL REFERENCES machines(id),
  database_id          text NOT NULL,
  database_started_at  timestamptz NOT NULL,
  change_number        bigint NOT NULL,
  marketing            text NOT NULL CHECK (marketing IN ('Accepted', 'Rejected', 'Unknown')),
  support              text NOT NULL CHECK (support IN ('Accepted', 'Rejected', 'Unknown')),
  product_enhancement  text NOT NULL
    CHECK (product_enhancement IN ('Accepted', 'Rejected', 'Unknown')),
  consent_time         text NOT NULL,
  application          text NOT NULL,
  changed_at           timestamptz NOT NULL,
  received_at          timestamptz NOT NULL DEFAULT now(),
  stream_sequence      bigint NOT NULL,
  UNIQUE (machine_id, database_id, change_number)
);
CREATE INDEX IF NOT EXISTS consent_changes_newest
  ON consent_changes (machine_id, database_started_at DESC, change_number DESC);
-- Each machine's newest change, kept by the collector as it files (so that counting the
-- machines per permission reads one row a machine); filled from consent_changes once when
-- it is new.
CREATE TABLE IF NOT EXISTS consent_newest (
  machine_id           bigint PRIMARY KEY REFERENCES machines(id),
  database_id          text NOT NULL,
  database_started_at  timestamptz NOT NULL,
  change_number        bigint NOT NULL,
  marketing            text NOT NULL,
  support              text NOT NULL,
  product_enhancement  text NOT NULL,
  consent_time         text NOT NULL,
  application          text NOT NULL,
  changed_at           timestamptz NOT NULL,
  received_at          timestamptz NOT NULL
);
INSERT INTO consent_newest
  SELECT DISTINCT ON (machine_id) machine_id, database_id, database_started_at, change_number,
         marketing, support, product_enhancement, consent_time, application, changed_at,
         received_at
  FROM consent_changes WHERE NOT EXISTS (SELECT 1 FROM consent_newest)
  ORDER BY machine_id, database_started_at DESC, change_number DESC
  ON CONFLICT DO NOTHING;
CREATE OR REPLACE VIEW machine_consent AS
  SELECT m.id AS machine_row, m.machine_id AS machine, n.marketing, n.support,
         n.product_enhancement, n.application, n.consent_time, n.changed_at, n.database_id,
         n.change_number, n.received_at
  FROM consent_newest n JOIN machines m ON m.id = n.machine_id;
CREATE OR REPLACE VIEW event_gaps AS
  SELECT e.session_id, e.record_number, e.previous_record AS missing
  FROM events e
  WHERE e.previous_record >= 0 AND NOT EXISTS (
    SELECT 1 FROM events p
    WHERE p.session_id = e.session_id AND p.record_number = e.previous_record);
)sql";

namespace {

// A connection's own settings, before its staging tables are first used (temp_buffers cannot
// change after): a batch's staging rows (a few MiB) stay in memory, and so does the sort of
// its records.
constexpr const char* kSessionSettingsSql = "SET temp_buffers = '32MB'; SET work_mem = '32MB'";

// The staging tables of a connection: a batch is copied in, filed, and gone at commit. Each
// message is one session's records, so a session's columns come once a message (k), a data
// class's once a batch (c), and each record refers to both by number: the rows copied are
// small, and the records are filed by joins on those numbers alone, whose plans do not depend
// on how well PostgreSQL knows the sizes of sessions or data_classes.
constexpr const char* kStagingSql = R"sql(
CREATE TEMP TABLE IF NOT EXISTS zelvo_batch_sessions (
  k integer, machine text, application text, app_version text, session_id text,
  session_number bigint, user_id text, os_version text, environment text, start_time text,
  session bigint
) ON COMMIT DELETE ROWS;
CREATE TEMP TABLE IF NOT EXISTS zelvo_batch_classes (
  c integer, application text, data_class text, data_class_version text,
  data_class_name text, data_class_id bigint
) ON COMMIT DELETE ROWS;
CREATE TEMP TABLE IF NOT EXISTS zelvo_batch_records (
  k integer, c integer, record_number bigint, previous_record bigint, event_time text,
  stored_at timestamptz, record_text text, jsonb_ok boolean, stream_sequence bigint
) ON COMMIT DELETE ROWS
)sql";

// One round trip a batch: the three copies, then each table's new rows, in one key order so
// that collectors filing the same new rows at once wait for each other rather than deadlock.
// The batch's sessions and data classes then learn their ids, one lookup of a unique key each
// (a few hundred, whatever the tables hold), and the events go in last, skipping what is
// there; that statement's row count is the records stored. The small tables' statistics are
// taken so that the last join hashes rather than loops.
constexpr const char* kFileSql = R"sql(
BEGIN;
COPY zelvo_batch_sessions(k, machine, application, app_version, session_id, session_number,
                          user_id, os_version, environment, start_time) FROM STDIN;
COPY zelvo_batch_classes(c, application, data_class, data_class_version, data_class_name)
  FROM STDIN;
COPY zelvo_batch_records FROM STDIN;
ANALYZE zelvo_batch_sessions, zelvo_batch_classes;
INSERT INTO machines(machine_id)
  SELECT DISTINCT b.machine FROM zelvo_batch_sessions b
  WHERE NOT EXISTS (SELECT 1 FROM machines m WHERE m.machine_id = b.machine)
  ORDER BY 1 ON CONFLICT DO NOTHING;
INSERT INTO applications(name)
  SELECT DISTINCT b.application FROM zelvo_batch_sessions b
  WHERE NOT EXISTS (SELECT 1 FROM applications a WHERE a.name = b.application)
  ORDER BY 1 ON CONFLICT DO NOTHING;
INSERT INTO data_classes(application_id, class_id, version, name)
  SELECT a.id, b.data_class, b.data_class_version, b.data_class_name
  FROM zelvo_batch_classes b JOIN applications a ON a.name = b.application
  WHERE NOT EXISTS (SELECT 1 FROM data_classes d WHERE d.application_id = a.id
                      AND d.class_id = b.data_class AND d.version = b.data_class_version)
  ORDER BY a.id, b.data_class, b.data_class_version ON CONFLICT DO NOTHING;
INSERT INTO sessions(machine_id, application_id, session_id, app_version, session_number,
                     user_id, os_version, environment, start_time)
  SELECT DISTINCT ON (m.id, a.id, b.session_id)
         m.id, a.id, b.session_id, b.app_version, b.session_number, b.user_id, b.os_version,
         b.environment, b.start_time
  FROM zelvo_batch_sessions b JOIN machines m ON m.machine_id = b.machine
  JOIN applications a ON a.name = b.application
  WHERE NOT EXISTS (SELECT 1 FROM sessions s WHERE s.machine_id = m.id
                      AND s.application_id = a.id AND s.session_id = b.session_id)
  ORDER BY m.id, a.id, b.session_id ON CONFLICT DO NOTHING;
UPDATE zelvo_batch_sessions b SET session = (
  SELECT s.id FROM sessions s
  WHERE s.machine_id = (SELECT m.id FROM machines m WHERE m.machine_id = b.machine)
    AND s.application_id = (SELECT a.id FROM applications a WHERE a.name = b.application)
    AND s.session_id = b.session_id);
UPDATE zelvo_batch_classes b SET data_class_id = (
  SELECT d.id FROM data_classes d
  WHERE d.application_id = (SELECT a.id FROM applications a WHERE a.name = b.application)
    AND d.class_id = b.data_class AND d.version = b.data_class_version);
INSERT INTO events(session_id, record_number, previous_record, data_class_id, event_time,
                   record, record_text, stored_at, stream_sequence, received_at)
  SELECT s.session, r.record_number, r.previous_record, c.data_class_id, r.event_time,
         CASE WHEN r.jsonb_ok THEN r.record_text::jsonb END, r.record_text, r.stored_at,
         r.stream_sequence, clock_timestamp()
  FROM zelvo_batch_records r JOIN zelvo_batch_sessions s ON s.k = r.k
  JOIN zelvo_batch_classes c ON c.c = r.c
  ORDER BY s.session, r.record_number
  ON CONFLICT (session_id, record_number) DO NOTHING;
COMMIT
)sql";
// The statements of kFileSql: BEGIN, three copies, ANALYZE, four tables, two updates, the
// events, COMMIT.
constexpr int kFileStatements = 13;
constexpr int kEventsStatement = 11;
constexpr int kCopies = 3;

// One value of a COPY text row: backslash, tab, newline and carriage return escaped.
void AppendCopyText(std::string* out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        *out += c;
    }
  }
}

// The values of one COPY text row, each followed by a tab, the last by a newline.
class CopyRow {
 public:
  explicit CopyRow(std::string* out) : out_(out) {}
  CopyRow& Text(std::string_view t) {
    AppendCopyText(out_, t);
    *out_ += '\t';
    return *this;
  }
  CopyRow& Number(std::int64_t n) {
    *out_ += std::to_string(n);
    *out_ += '\t';
    return *this;
  }
  CopyRow& Bool(bool b) {
    *out_ += b ? "t\t" : "f\t";
    return *this;
  }
  void End() { out_->back() = '\n'; }

 private:
  std::string* out_;
};

// The three COPY streams of a batch: a row a message, a row a data class, a row a record.
void AppendBatch(const std::vector<Delivery>& deliveries, std::string (&copy)[kCopies],
                 std::uint64_t* records) {
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, std::int64_t> classes;
  std::int64_t k = 0;
  for (const Delivery& d : deliveries) {
    const Protocol::ForwardedSession& s = d.message->session;
    CopyRow(&copy[0])
        .Number(k)
        .Text(s.machine)
        .Text(s.application)
        .Text(s.appVersion)
        .Text(s.sessionId)
        .Number(s.sessionNumber)
        .Text(s.userId)
        .Text(s.osVersion)
        .Text(s.environment)
        .Text(s.startTime)
        .End();
    for (const Protocol::ForwardedRecord& r : d.message->records) {
      const auto [it, added] = classes.try_emplace({s.application, r.dataClass, r.dataClassVersion},
                                                   static_cast<std::int64_t>(classes.size()));
      if (added) {
        CopyRow(&copy[1])
            .Number(it->second)
            .Text(s.application)
            .Text(r.dataClass)
            .Text(r.dataClassVersion)
            .Text(r.dataClassName)
            .End();
      }
      CopyRow(&copy[2])
          .Number(k)
          .Number(it->second)
          .Number(r.recordNumber)
          .Number(r.previousRecord)
          .Text(r.eventTime)
          .Text(r.storedAt)
          .Text(r.record)
          .Bool(r.jsonbCanHold)
          .Number(static_cast<std::int64_t>(d.streamSequence))
          .End();
      ++*records;
    }
    ++k;
  }
}

// A machine, application or data class the batch names that this connection has not seen
// filed, each on its own and committed at once: otherwise the first batches of collectors
// starting side by side would each insert the same few rows, and each wait for the other's
// whole transaction to end.
constexpr const char* kNameSql[] = {
    "INSERT INTO machines(machine_id) VALUES ($1) ON CONFLICT DO NOTHING",
    "INSERT INTO applications(name) VALUES ($1) ON CONFLICT DO NOTHING",
    "INSERT INTO data_classes(application_id, class_id, version, name) "
    "SELECT a.id, $2, $3, $4 FROM applications a WHERE a.name = $1 ON CONFLICT DO NOTHING"};
// The names a connection remembers as filed, at most: a fleet larger than this only costs a
// few statements more now and then.
constexpr std::size_t kMaxKnownNames = 100000;

// A message's consent changes: its machine first (it may have sent no record yet), then in one
// statement every change not there yet, read from the message's body itself (checked by the
// reader, so that jsonb holds it), and the message's newest change in place of the machine's
// newest when it is newer (of a later database, or of the same with a higher number). The
// statement's one value is the changes stored.
constexpr const char* kConsentMachineSql =
    "INSERT INTO machines(machine_id) VALUES ($1) ON CONFLICT DO NOTHING";
constexpr const char* kConsentSql = R"sql(
WITH x AS (
  SELECT (SELECT id FROM machines WHERE machine_id = $1) AS machine_id, $2 AS database_id,
         $3::timestamptz AS database_started_at, c.*
  FROM jsonb_to_recordset($5::jsonb -> 'consent_changes') AS c(
    change bigint, marketing text, support text, product_enhancement text, "timestamp" text,
    application text, changed_at timestamptz)
), filed AS (
  INSERT INTO consent_changes(machine_id, database_id, database_started_at, change_number,
                              marketing, support, product_enhancement, consent_time,
                              application, changed_at, stream_sequence)
    SELECT machine_id, database_id, database_started_at, change, marketing, support,
           product_enhancement, "timestamp", application, changed_at, $4::bigint
    FROM x ORDER BY change
    ON CONFLICT (machine_id, database_id, change_number) DO NOTHING
    RETURNING 1
), newest AS (
  INSERT INTO consent_newest(machine_id, database_id, database_started_at, change_number,
                             marketing, support, product_enhancement, consent_time,
                             application, changed_at, received_at)
    SELECT machine_id, database_id, database_started_at, change, marketing, support,
           product_enhancement, "timestamp", application, changed_at, now()
    FROM x ORDER BY change DESC LIMIT 1
    ON CONFLICT (machine_id) DO UPDATE SET
      database_id = excluded.database_id, database_started_at = excluded.database_started_at,
      change_number = excluded.change_number, marketing = excluded.marketing,
      support = excluded.support, product_enhancement = excluded.product_enhancement,
      consent_time = excluded.consent_time, application = excluded.application,
      changed_at = excluded.changed_at, received_at = excluded.received_at
    WHERE (consent_newest.database_started_at, consent_newest.change_number) <
          (excluded.database_started_at, excluded.change_number)
)
SELECT count(*) FROM filed
)sql";

// Connection trouble, a deadlock or a serialization failure: the same batch again may well
// go in. Anything else is the batch's own.
StoreOutcome FailureOf(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state ? state : "";
  const bool transient = code.empty() || code.substr(0, 2) == "08" || code.substr(0, 2) == "40" ||
                         code.substr(0, 2) == "57" || code.substr(0, 2) == "53";
  return transient ? StoreOutcome::kLost : StoreOutcome::kRefused;
}

std::string Trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

PgStore::~PgStore() { PQfinish(conn_); }

bool PgStore::Connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool PgStore::Connect(std::string* error) {
  PQfinish(conn_);
  known_.clear();
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    *error = Trimmed(PQerrorMessage(conn_));
    return false;
  }
  // Warnings of CREATE ... IF NOT EXISTS are not worth a line each.
  for (const char* sql : {"SET client_min_messages = warning", kSessionSettingsSql, "BEGIN",
                          kSchemaSql, "COMMIT", kStagingSql}) {
    PGresult* r = PQexec(conn_, sql);
    const ExecStatusType status = PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) *error = Trimmed(PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      return false;
    }
  }
  return true;
}

void PgStore::FileNewNames(const std::vector<Delivery>& deliveries) {
  // Each name's kind first (kNameSql's index), in one order of all, so that connections
  // filing the same names wait for each other rather than deadlock.
  std::set<std::vector<std::string>> names;
  for (const Delivery& d : deliveries) {
    const Protocol::ForwardedSession& s = d.message->session;
    names.insert({"0", s.machine});
    names.insert({"1", s.application});
    const Protocol::ForwardedRecord* last = nullptr;
    for (const Protocol::ForwardedRecord& r : d.message->records) {
      // A session's records are mostly of one data class: a set insertion each would cost
      // more than the rest of the batch's reading.
      if (last != nullptr && last->dataClass == r.dataClass &&
          last->dataClassVersion == r.dataClassVersion) {
        continue;
      }
      names.insert({"2", s.application, r.dataClass, r.dataClassVersion, r.dataClassName});
      last = &r;
    }
  }
  for (const std::vector<std::string>& name : names) {
    // A data class is known by its application, id and version; its name goes with them.
    const std::vector<std::string> key(name.begin(),
                                       name.begin() + std::min<std::size_t>(name.size(), 4));
    if (known_.count(key) != 0) continue;
    std::vector<const char*> values;
    for (std::size_t i = 1; i < name.size(); ++i) values.push_back(name[i].c_str());
    PGresult* r = PQexecParams(conn_, kNameSql[name[0][0] - '0'], static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    // Whatever went wrong, the batch's own transaction files the name (or says why not).
    if (!ok) return;
    if (known_.size() >= kMaxKnownNames) known_.clear();
    known_.insert(key);
  }
}

StoreOutcome PgStore::StoreBatch(const std::vector<Delivery>& deliveries, Filed* filed,
                                 std::string* error) {
  if (!Connected()) {
    *error = "not connected";
    return StoreOutcome::kLost;
  }
  FileNewNames(deliveries);
  for (std::string& c : copy_) c.clear();
  std::uint64_t records = 0;
  AppendBatch(deliveries, copy_, &records);
  if (PQsendQuery(conn_, kFileSql) != 1) {
    *error = Trimmed(PQerrorMessage(conn_));
    return StoreOutcome::kLost;
  }
  StoreOutcome outcome = StoreOutcome::kCommitted;
  std::uint64_t stored = 0;
  int statement = 0;
  int copies = 0;
  bool failed = false;
  while (PGresult* r = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN) {
      const std::string& data = copy_[copies < kCopies ? copies : kCopies - 1];
      ++copies;
      if ((!data.empty() &&
           PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) ||
          PQputCopyEnd(conn_, nullptr) != 1) {
        failed = true;
        *error = Trimmed(PQerrorMessage(conn_));
        outcome = StoreOutcome::kLost;
      }
    } else if (status == PGRES_FATAL_ERROR) {
      if (!failed) {
        failed = true;
        *error = Trimmed(PQresultErrorMessage(r));
        outcome = FailureOf(r);
      }
    } else if (status == PGRES_COMMAND_OK) {
      if (statement == kEventsStatement) stored = std::strtoull(PQcmdTuples(r), nullptr, 10);
      ++statement;
    }
    PQclear(r);
  }
  if (!failed && statement != kFileStatements) {
    failed = true;
    *error = Trimmed(PQerrorMessage(conn_));
    outcome = StoreOutcome::kLost;
  }
  if (failed) {
    if (Connected()) PQclear(PQexec(conn_, "ROLLBACK"));
    if (!Connected()) outcome = StoreOutcome::kLost;
    return outcome;
  }
  filed->stored = stored;
  filed->duplicates = records - stored;
  return StoreOutcome::kCommitted;
}

StoreOutcome PgStore::StoreConsent(const std::vector<ConsentDelivery>& deliveries, Filed* filed,
                                   std::string* error) {
  if (!Connected()) {
    *error = "not connected";
    return StoreOutcome::kLost;
  }
  StoreOutcome outcome = StoreOutcome::kCommitted;
  // One statement: false (with *error and outcome) when it failed, else its one value.
  auto run = [&](PGresult* r, std::uint64_t* rows) {
    const ExecStatusType status = PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      *error = Trimmed(PQresultErrorMessage(r));
      outcome = Connected() ? FailureOf(r) : StoreOutcome::kLost;
    } else if (rows != nullptr && PQntuples(r) == 1) {
      *rows = std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
    }
    PQclear(r);
    return ok;
  };
  // The machines' rows in one order, so that collectors filing the same machines at once
  // wait for each other rather than deadlock.
  std::vector<const ConsentDelivery*> order;
  for (const ConsentDelivery& d : deliveries) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->changes->machine < b->changes->machine;
  });
  std::uint64_t changes = 0, stored = 0;
  bool ok = run(PQexec(conn_, "BEGIN"), nullptr);
  for (std::size_t i = 0; ok && i < order.size(); ++i) {
    const ConsentDelivery& d = *order[i];
    const std::string sequence = std::to_string(d.streamSequence);
    const std::string body(d.body);
    const char* machine[] = {d.changes->machine.c_str()};
    const char* values[] = {d.changes->machine.c_str(), d.changes->database.c_str(),
                            d.changes->databaseStartedAt.c_str(), sequence.c_str(), body.c_str()};
    std::uint64_t rows = 0;
    ok = run(PQexecParams(conn_, kConsentMachineSql, 1, nullptr, machine, nullptr, nullptr, 0),
             nullptr) &&
         run(PQexecParams(conn_, kConsentSql, 5, nullptr, values, nullptr, nullptr, 0), &rows);
    stored += rows;
    changes += d.changes->changes.size();
  }
  ok = ok && run(PQexec(conn_, "COMMIT"), nullptr);
  if (!ok) {
    if (Connected()) PQclear(PQexec(conn_, "ROLLBACK"));
    if (!Connected() || outcome == StoreOutcome::kCommitted) outcome = StoreOutcome::kLost;
    return outcome;
  }
  filed->stored = stored;
  filed->duplicates = changes - stored;
  return StoreOutcome::kCommitted;
}

}  // namespace Zelvo::Analytics::Collector
