#include "collector/pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>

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
  session_id       bigint NOT NULL REFERENCES sessions(id),
  record_number    bigint NOT NULL,
  data_class_id    bigint NOT NULL REFERENCES data_classes(id),
  event_time       text NOT NULL,
  record           jsonb NOT NULL,
  stored_at        timestamptz NOT NULL,
  received_at      timestamptz NOT NULL DEFAULT now(),
  stream_sequence  bigint NOT NULL,
  UNIQUE (session_id, record_number)
);
CREATE INDEX IF NOT EXISTS events_by_class ON events(data_class_id);
CREATE INDEX IF NOT EXISTS events_by_received ON events(received_at);
CREATE OR REPLACE VIEW event_list AS
  SELECT e.id, m.machine_id AS machine, a.name AS application, s.session_id,
         e.record_number, d.class_id AS data_class, d.version AS data_class_version,
         e.event_time, e.stored_at, e.received_at, e.record
  FROM events e
  JOIN sessions s ON s.id = e.session_id
  JOIN machines m ON m.id = s.machine_id
  JOIN applications a ON a.id = s.application_id
  JOIN data_classes d ON d.id = e.data_class_id;
CREATE OR REPLACE FUNCTION zelvo_store_event(m jsonb, seq bigint, force boolean)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  machine_row bigint;
  app_row bigint;
  class_row bigint;
  session_row bigint;
  prev bigint := (m->>'previous_record')::bigint;
BEGIN
  SELECT id INTO machine_row FROM machines WHERE machine_id = m->>'machine';
  IF machine_row IS NULL THEN
    INSERT INTO machines(machine_id) VALUES (m->>'machine')
      ON CONFLICT (machine_id) DO NOTHING RETURNING id INTO machine_row;
    IF machine_row IS NULL THEN
      SELECT id INTO machine_row FROM machines WHERE machine_id = m->>'machine';
    END IF;
  END IF;
  SELECT id INTO app_row FROM applications WHERE name = m->>'application';
  IF app_row IS NULL THEN
    INSERT INTO applications(name) VALUES (m->>'application')
      ON CONFLICT (name) DO NOTHING RETURNING id INTO app_row;
    IF app_row IS NULL THEN
      SELECT id INTO app_row FROM applications WHERE name = m->>'application';
    END IF;
  END IF;
  SELECT id INTO class_row FROM data_classes
    WHERE application_id = app_row AND class_id = m->>'data_class'
      AND version = m->>'data_class_version';
  IF class_row IS NULL THEN
    INSERT INTO data_classes(application_id, class_id, version, name)
      VALUES (app_row, m->>'data_class', m->>'data_class_version', m->>'data_class_name')
      ON CONFLICT (application_id, class_id, version) DO NOTHING RETURNING id INTO class_row;
    IF class_row IS NULL THEN
      SELECT id INTO class_row FROM data_classes
        WHERE application_id = app_row AND class_id = m->>'data_class'
          AND version = m->>'data_class_version';
    END IF;
  END IF;
  SELECT id INTO session_row FROM sessions
    WHERE machine_id = machine_row AND application_id = app_row AND session_id = m->>'session_id';
  IF session_row IS NULL THEN
    INSERT INTO sessions(machine_id, application_id, session_id, app_version, session_number,
                         user_id, os_version, environment, start_time)
      VALUES (machine_row, app_row, m->>'session_id', m->>'app_version',
              (m->>'session_number')::bigint, m->>'user_id', m->>'os_version',
              m->>'environment', m->>'start_time')
      ON CONFLICT (machine_id, application_id, session_id) DO NOTHING RETURNING id INTO session_row;
    IF session_row IS NULL THEN
      SELECT id INTO session_row FROM sessions
        WHERE machine_id = machine_row AND application_id = app_row
          AND session_id = m->>'session_id';
    END IF;
  END IF;
  IF prev >= 0 AND NOT force AND NOT EXISTS (
      SELECT 1 FROM events WHERE session_id = session_row AND record_number = prev) THEN
    RETURN 'waiting ' || session_row || ' ' || class_row;
  END IF;
  INSERT INTO events(session_id, record_number, data_class_id, event_time, record, stored_at,
                     stream_sequence)
    VALUES (session_row, (m->>'record_number')::bigint, class_row, m->>'event_time',
            m->'record', (m->>'stored_at')::timestamptz, seq)
    ON CONFLICT (session_id, record_number) DO NOTHING;
  IF FOUND THEN
    RETURN 'stored ' || session_row || ' ' || class_row;
  END IF;
  RETURN 'duplicate ' || session_row || ' ' || class_row;
END
$$;
)sql";

namespace {

constexpr const char* kStatement = "zelvo_store";
// An event of a session and data class already filed: the same order gate and insert as the
// function's, without filing anything else.
constexpr const char* kInsertStatement = "zelvo_insert";
constexpr const char* kInsertSql = R"sql(
WITH ready AS (
  SELECT $8::boolean OR $7::bigint < 0 OR EXISTS (
    SELECT 1 FROM events WHERE session_id = $1::bigint AND record_number = $7::bigint) AS ok),
ins AS (
  INSERT INTO events(session_id, record_number, data_class_id, event_time, record, stored_at,
                     stream_sequence)
  SELECT $1::bigint, $2::bigint, $3::bigint, $4, $5::jsonb, $6::timestamptz, $9::bigint
  FROM ready WHERE ok
  ON CONFLICT (session_id, record_number) DO NOTHING RETURNING 1)
SELECT CASE WHEN NOT (SELECT ok FROM ready) THEN 'waiting'
            WHEN EXISTS (SELECT 1 FROM ins) THEN 'stored' ELSE 'duplicate' END
)sql";
// Known sessions kept at most; past it the memory starts again empty.
constexpr std::size_t kMaxKnown = 100000;

std::string KeyOf(const ForwardedRecord& f) {
  std::string key = f.machine;
  for (const std::string* part :
       {&f.application, &f.sessionId, &f.dataClass, &f.dataClassVersion}) {
    key += '\0';
    key += *part;
  }
  return key;
}
// Statements sent before their results are read: small enough that neither side's socket
// buffer fills while the other waits.
constexpr std::size_t kPipelineDepth = 128;

}  // namespace

PgStore::~PgStore() { PQfinish(conn_); }

bool PgStore::Connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool PgStore::Connect(std::string* error) {
  PQfinish(conn_);
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    *error = PQerrorMessage(conn_);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  // Warnings of CREATE ... IF NOT EXISTS are not worth a line each.
  if (exec("SET client_min_messages = warning", error) != Step::kOk ||
      exec("BEGIN", error) != Step::kOk) {
    return false;
  }
  if (exec(kSchemaSql, error) != Step::kOk || exec("COMMIT", error) != Step::kOk) {
    exec("ROLLBACK", error);
    return false;
  }
  PGresult* r =
      PQprepare(conn_, kStatement, "SELECT zelvo_store_event($1::jsonb, $2::bigint, $3::boolean)",
                3, nullptr);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) *error = PQresultErrorMessage(r);
  PQclear(r);
  if (ok) {
    r = PQprepare(conn_, kInsertStatement, kInsertSql, 9, nullptr);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) *error = PQresultErrorMessage(r);
    PQclear(r);
  }
  learned_.clear();
  return ok;
}

PgStore::Step PgStore::exec(const char* sql, std::string* error) {
  PGresult* r = PQexec(conn_, sql);
  const ExecStatusType status = PQresultStatus(r);
  Step step = Step::kOk;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    *error = PQresultErrorMessage(r);
    step = PQstatus(conn_) == CONNECTION_OK ? Step::kSqlError : Step::kLost;
  }
  PQclear(r);
  return step;
}

PgStore::Statement PgStore::statementFor(const Delivery& d) const {
  if (d.fields != nullptr) {
    const std::string key = KeyOf(*d.fields);
    const std::pair<std::int64_t, std::int64_t>* ids = nullptr;
    if (auto it = learned_.find(key); it != learned_.end()) {
      ids = &it->second;
    } else if (auto k = known_.find(key); k != known_.end()) {
      ids = &k->second;
    }
    if (ids != nullptr) {
      const ForwardedRecord& f = *d.fields;
      return Statement{
          kInsertStatement,
          {std::to_string(ids->first), std::to_string(f.recordNumber), std::to_string(ids->second),
           f.eventTime, f.record, f.storedAt, std::to_string(f.previousRecord),
           d.force ? "true" : "false", std::to_string(d.streamSequence)}};
    }
  }
  return Statement{
      kStatement,
      {std::string(d.body), std::to_string(d.streamSequence), d.force ? "true" : "false"}};
}

bool PgStore::readOutcome(const Delivery& d, PGresult* r, Outcome* outcome) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return false;
  const std::string_view result = PQgetvalue(r, 0, 0);
  const std::string_view word = result.substr(0, result.find(' '));
  *outcome = word == "stored"      ? Outcome::kStored
             : word == "duplicate" ? Outcome::kDuplicate
                                   : Outcome::kWaiting;
  long long session = 0, dataClass = 0;
  if (d.fields != nullptr && word.size() < result.size() &&
      std::sscanf(PQgetvalue(r, 0, 0) + word.size(), "%lld %lld", &session, &dataClass) == 2) {
    learned_[KeyOf(*d.fields)] = {session, dataClass};
  }
  return true;
}

void PgStore::endTransaction(bool committed) {
  if (committed) {
    if (known_.size() + learned_.size() > kMaxKnown) known_.clear();
    known_.merge(learned_);
  }
  learned_.clear();
}

PgStore::Step PgStore::store(const Delivery& d, Outcome* outcome, std::string* error) {
  const Statement st = statementFor(d);
  std::vector<const char*> values;
  for (const auto& v : st.values) values.push_back(v.c_str());
  PGresult* r = PQexecPrepared(conn_, st.name, static_cast<int>(values.size()), values.data(),
                               nullptr, nullptr, 0);
  Step step = Step::kOk;
  if (!readOutcome(d, r, outcome)) {
    *error = PQresultErrorMessage(r);
    step = PQstatus(conn_) == CONNECTION_OK ? Step::kSqlError : Step::kLost;
  }
  PQclear(r);
  return step;
}

// The deliveries named by which, in one pipeline: every statement sent before any result is
// read, so that a batch costs one round trip to the server, not one per record.
PgStore::Step PgStore::storePipelined(const std::vector<Delivery>& deliveries,
                                      const std::vector<std::size_t>& which,
                                      std::vector<Outcome>* outcomes, std::string* error) {
  if (PQenterPipelineMode(conn_) != 1) {
    *error = PQerrorMessage(conn_);
    return Connected() ? Step::kSqlError : Step::kLost;
  }
  Step step = Step::kOk;
  std::size_t sent = 0;
  for (const std::size_t i : which) {
    const Statement st = statementFor(deliveries[i]);
    std::vector<const char*> values;
    for (const auto& v : st.values) values.push_back(v.c_str());
    if (PQsendQueryPrepared(conn_, st.name, static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0) != 1) {
      break;
    }
    ++sent;
  }
  if (sent < which.size() || PQpipelineSync(conn_) != 1) {
    *error = PQerrorMessage(conn_);
    return Step::kLost;  // the connection is dropped and made again
  }
  for (std::size_t k = 0; k < sent; ++k) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      *error = PQerrorMessage(conn_);
      return Step::kLost;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (readOutcome(deliveries[which[k]], r, &(*outcomes)[which[k]])) {
      // filed
    } else if (step == Step::kOk) {
      // The first failure; the statements after it come back aborted.
      *error = status == PGRES_PIPELINE_ABORTED ? "aborted" : PQresultErrorMessage(r);
      step = Step::kSqlError;
    }
    PQclear(r);
    while ((r = PQgetResult(conn_)) != nullptr) PQclear(r);  // the end of this statement's results
  }
  PGresult* sync = PQgetResult(conn_);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) != 1) {
    if (step == Step::kOk) *error = PQerrorMessage(conn_);
    return Step::kLost;
  }
  if (!Connected()) return Step::kLost;
  return step;
}

// Every delivery in the open transaction, in pipelines of at most kPipelineDepth. A record
// waiting for one that comes later in the same batch is tried again once that one is in.
PgStore::Step PgStore::storeAll(const std::vector<Delivery>& deliveries,
                                std::vector<Outcome>* outcomes, std::string* error) {
  outcomes->assign(deliveries.size(), Outcome::kWaiting);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if ((*outcomes)[i] == Outcome::kWaiting) waiting.push_back(i);
    }
    if (waiting.empty()) break;
    for (std::size_t from = 0; from < waiting.size(); from += kPipelineDepth) {
      const std::vector<std::size_t> part(
          waiting.begin() + static_cast<std::ptrdiff_t>(from),
          waiting.begin() +
              static_cast<std::ptrdiff_t>(std::min(waiting.size(), from + kPipelineDepth)));
      const Step step = storePipelined(deliveries, part, outcomes, error);
      if (step != Step::kOk) return step;
    }
    bool progress = false;
    for (const std::size_t i : waiting) progress = progress || (*outcomes)[i] == Outcome::kStored;
    if (!progress) break;
  }
  return Step::kOk;
}

bool PgStore::StoreBatch(const std::vector<Delivery>& deliveries, std::vector<Outcome>* outcomes,
                         std::string* error) {
  if (!Connected()) {
    *error = "not connected";
    return false;
  }
  std::string ignored;
  Step step = exec("BEGIN", error);
  if (step == Step::kOk) step = storeAll(deliveries, outcomes, error);
  if (step == Step::kOk) step = exec("COMMIT", error);
  endTransaction(step == Step::kOk);
  if (step == Step::kOk) return true;
  exec("ROLLBACK", &ignored);
  if (step == Step::kLost || !Connected()) return false;

  // One delivery that PostgreSQL refuses (a value it cannot hold) must not hold up the rest:
  // each in a transaction of its own, in rounds as above, and the ones refused alone are set
  // aside.
  outcomes->assign(deliveries.size(), Outcome::kWaiting);
  for (int round = 0; round < 8; ++round) {
    bool progress = false;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if ((*outcomes)[i] != Outcome::kWaiting) continue;
      Outcome outcome = Outcome::kWaiting;
      step = exec("BEGIN", error);
      if (step == Step::kOk) step = store(deliveries[i], &outcome, error);
      if (step == Step::kOk) step = exec("COMMIT", error);
      endTransaction(step == Step::kOk);
      if (step == Step::kLost) return false;
      if (step == Step::kSqlError) {
        exec("ROLLBACK", &ignored);
        if (!Connected()) return false;
        outcome = Outcome::kRejected;
      }
      (*outcomes)[i] = outcome;
      progress = progress || outcome == Outcome::kStored;
    }
    if (!progress) break;
  }
  return true;
}

}  // namespace Zelvo::Analytics::Collector
