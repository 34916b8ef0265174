#include "collector/pg_store.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string_view>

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
CREATE OR REPLACE VIEW event_gaps AS
  SELECT e.session_id, e.record_number, e.previous_record AS missing
  FROM events e
  WHERE e.previous_record >= 0 AND NOT EXISTS (
    SELECT 1 FROM events p
    WHERE p.session_id = e.session_id AND p.record_number = e.previous_record);
)sql";

namespace {

// The staging table of a connection: a batch is copied in, filed, and gone at commit.
constexpr const char* kStagingSql = R"sql(
CREATE TEMP TABLE IF NOT EXISTS zelvo_incoming (
  machine text, application text, app_version text, session_id text, session_number bigint,
  user_id text, os_version text, environment text, start_time text, data_class text,
  data_class_version text, data_class_name text, record_number bigint,
  previous_record bigint, event_time text, stored_at timestamptz, record_text text,
  jsonb_ok boolean, stream_sequence bigint
) ON COMMIT DELETE ROWS
)sql";

// One round trip a batch: the copy (and its statistics, so that the plans fit the batch), then
// each table's new rows, in one key order so that
// collectors filing the same new rows at once wait for each other rather than deadlock; the
// events last, skipping what is there. Its result's row count is the records stored.
constexpr const char* kFileSql = R"sql(
BEGIN;
COPY zelvo_incoming FROM STDIN;
ANALYZE zelvo_incoming;
INSERT INTO machines(machine_id)
  SELECT DISTINCT i.machine FROM zelvo_incoming i
  WHERE NOT EXISTS (SELECT 1 FROM machines m WHERE m.machine_id = i.machine)
  ORDER BY 1 ON CONFLICT DO NOTHING;
INSERT INTO applications(name)
  SELECT DISTINCT i.application FROM zelvo_incoming i
  WHERE NOT EXISTS (SELECT 1 FROM applications a WHERE a.name = i.application)
  ORDER BY 1 ON CONFLICT DO NOTHING;
INSERT INTO data_classes(application_id, class_id, version, name)
  SELECT DISTINCT ON (a.id, i.data_class, i.data_class_version)
         a.id, i.data_class, i.data_class_version, i.data_class_name
  FROM zelvo_incoming i JOIN applications a ON a.name = i.application
  WHERE NOT EXISTS (SELECT 1 FROM data_classes d WHERE d.application_id = a.id
                      AND d.class_id = i.data_class AND d.version = i.data_class_version)
  ORDER BY a.id, i.data_class, i.data_class_version ON CONFLICT DO NOTHING;
INSERT INTO sessions(machine_id, application_id, session_id, app_version, session_number,
                     user_id, os_version, environment, start_time)
  SELECT DISTINCT ON (m.id, a.id, i.session_id)
         m.id, a.id, i.session_id, i.app_version, i.session_number, i.user_id, i.os_version,
         i.environment, i.start_time
  FROM zelvo_incoming i JOIN machines m ON m.machine_id = i.machine
  JOIN applications a ON a.name = i.application
  WHERE NOT EXISTS (SELECT 1 FROM sessions s WHERE s.machine_id = m.id
                      AND s.application_id = a.id AND s.session_id = i.session_id)
  ORDER BY m.id, a.id, i.session_id ON CONFLICT DO NOTHING;
INSERT INTO events(session_id, record_number, previous_record, data_class_id, event_time,
                   record, record_text, stored_at, stream_sequence, received_at)
  SELECT s.id, i.record_number, i.previous_record, d.id, i.event_time,
         CASE WHEN i.jsonb_ok THEN i.record_text::jsonb END, i.record_text, i.stored_at,
         i.stream_sequence, clock_timestamp()
  FROM zelvo_incoming i JOIN machines m ON m.machine_id = i.machine
  JOIN applications a ON a.name = i.application
  JOIN sessions s ON s.machine_id = m.id AND s.application_id = a.id
                 AND s.session_id = i.session_id
  JOIN data_classes d ON d.application_id = a.id AND d.class_id = i.data_class
                     AND d.version = i.data_class_version
  ORDER BY s.id, i.record_number
  ON CONFLICT (session_id, record_number) DO NOTHING;
COMMIT
)sql";
// The statements of kFileSql: BEGIN, COPY, ANALYZE, four tables, the events, COMMIT.
constexpr int kFileStatements = 9;
constexpr int kEventsStatement = 7;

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

void AppendRow(std::string* out, const Daemon::ForwardedSession& s,
               const Daemon::ForwardedRecord& r, std::uint64_t sequence) {
  auto text = [out](std::string_view t) {
    AppendCopyText(out, t);
    *out += '\t';
  };
  auto number = [out](std::int64_t n) {
    *out += std::to_string(n);
    *out += '\t';
  };
  text(s.machine);
  text(s.application);
  text(s.appVersion);
  text(s.sessionId);
  number(s.sessionNumber);
  text(s.userId);
  text(s.osVersion);
  text(s.environment);
  text(s.startTime);
  text(r.dataClass);
  text(r.dataClassVersion);
  text(r.dataClassName);
  number(r.recordNumber);
  number(r.previousRecord);
  text(r.eventTime);
  text(r.storedAt);
  text(r.record);
  *out += r.jsonbCanHold ? "t\t" : "f\t";
  *out += std::to_string(sequence);
  *out += '\n';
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
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    *error = Trimmed(PQerrorMessage(conn_));
    return false;
  }
  // Warnings of CREATE ... IF NOT EXISTS are not worth a line each.
  for (const char* sql :
       {"SET client_min_messages = warning", "BEGIN", kSchemaSql, "COMMIT", kStagingSql}) {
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

StoreOutcome PgStore::StoreBatch(const std::vector<Delivery>& deliveries, Filed* filed,
                                 std::string* error) {
  if (!Connected()) {
    *error = "not connected";
    return StoreOutcome::kLost;
  }
  copy_.clear();
  std::uint64_t records = 0;
  for (const Delivery& d : deliveries) {
    for (const auto& r : d.message->records) {
      AppendRow(&copy_, d.message->session, r, d.streamSequence);
      ++records;
    }
  }
  if (PQsendQuery(conn_, kFileSql) != 1) {
    *error = Trimmed(PQerrorMessage(conn_));
    return StoreOutcome::kLost;
  }
  StoreOutcome outcome = StoreOutcome::kCommitted;
  std::uint64_t stored = 0;
  int statement = 0;
  bool failed = false;
  while (PGresult* r = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN) {
      if (PQputCopyData(conn_, copy_.data(), static_cast<int>(copy_.size())) != 1 ||
          PQputCopyEnd(conn_, nullptr) != 1) {
        failed = true;
        *error = Trimmed(PQerrorMessage(conn_));
        outcome = StoreOutcome::kLost;
      }
    } else if (status == PGRES_FATAL_ERROR) {
      if (!failed) {
        failed = true;
        *error = Trimmed(PQresultErrorMessage(r));
        // Connection trouble, a deadlock or a serialization failure: the same batch again
        // may well go in. Anything else is the batch's own.
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        const std::string_view code = state ? state : "";
        const bool transient = code.empty() || code.substr(0, 2) == "08" ||
                               code.substr(0, 2) == "40" || code.substr(0, 2) == "57" ||
                               code.substr(0, 2) == "53";
        outcome = transient ? StoreOutcome::kLost : StoreOutcome::kRefused;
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

}  // namespace Zelvo::Analytics::Collector
