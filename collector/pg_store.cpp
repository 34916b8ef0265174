#include "collector/pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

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
// Records of sessions and data classes already filed, all in one statement: the same order
// gate, applied along each chain of records in the batch ($10 the chain, $11 the place in
// it, as Chains finds them), so that a record whose previous one is inserted by the same
// statement goes in with it; and the same insert, in record order.
constexpr const char* kBatchInsertStatement = "zelvo_insert_batch";
constexpr const char* kBatchInsertSql = R"sql(
WITH batch AS (
  SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::text[], $5::jsonb[],
                       $6::timestamptz[], $7::bigint[], $8::boolean[], $9::bigint[], $10::int[],
                       $11::int[])
    WITH ORDINALITY AS b(session_id, record_number, data_class_id, event_time, record,
                         stored_at, previous, force, stream_sequence, chain, place, ord)),
gated AS (
  SELECT batch.*, bool_or(force OR previous < 0 OR EXISTS (
      SELECT 1 FROM events e
      WHERE e.session_id = batch.session_id AND e.record_number = batch.previous))
    OVER (PARTITION BY chain ORDER BY place ROWS UNBOUNDED PRECEDING) AS ok
  FROM batch),
ins AS (
  INSERT INTO events(session_id, record_number, data_class_id, event_time, record, stored_at,
                     stream_sequence)
  SELECT session_id, record_number, data_class_id, event_time, record, stored_at,
         stream_sequence
  FROM gated WHERE ok ORDER BY session_id, record_number
  ON CONFLICT (session_id, record_number) DO NOTHING
  RETURNING session_id, record_number)
SELECT CASE WHEN NOT g.ok THEN 'waiting' WHEN i.session_id IS NULL THEN 'duplicate'
            ELSE 'stored' END
FROM gated g
LEFT JOIN ins i ON i.session_id = g.session_id AND i.record_number = g.record_number
ORDER BY g.ord
)sql";
constexpr int kBatchInsertParams = 11;

// PostgreSQL's text form of an array: each element quoted, its quotes and backslashes
// escaped.
class ArrayText {
 public:
  void Add(std::string_view value) {
    text_ += text_.size() > 1 ? ",\"" : "\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  const char* Close() {
    text_ += '}';
    return text_.c_str();
  }

 private:
  std::string text_ = "{";
};

// One record of a batch as its session's chain sees it.
struct Link {
  std::int64_t session, number, previous;
};

// The chains of records in a batch, each record's previous one before it (a record whose
// previous one is not in the batch starts a chain): for each record the chain's first
// record and its place in the chain. False when the records do not make plain chains (a
// record twice, two records after one, a loop); such a batch goes one statement a record.
bool Chains(const std::vector<Link>& links, std::vector<int>* chain, std::vector<int>* place) {
  const std::size_t n = links.size();
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> at;
  for (std::size_t k = 0; k < n; ++k) {
    if (!at.emplace(std::make_pair(links[k].session, links[k].number), k).second) return false;
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> next(n, kNone);
  std::vector<bool> follows(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = at.find(std::make_pair(links[k].session, links[k].previous));
    if (it == at.end() || it->second == k) continue;
    if (next[it->second] != kNone) return false;
    next[it->second] = k;
    follows[k] = true;
  }
  chain->assign(n, 0);
  place->assign(n, 0);
  std::size_t placed = 0;
  for (std::size_t first = 0; first < n; ++first) {
    if (follows[first]) continue;
    int p = 0;
    for (std::size_t k = first; k != kNone; k = next[k]) {
      (*chain)[k] = static_cast<int>(first);
      (*place)[k] = p++;
      ++placed;
    }
  }
  return placed == n;  // the others are loops
}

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
  if (ok) {
    r = PQprepare(conn_, kBatchInsertStatement, kBatchInsertSql, kBatchInsertParams, nullptr);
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

const std::pair<std::int64_t, std::int64_t>* PgStore::idsOf(const std::string& key) const {
  if (auto it = learned_.find(key); it != learned_.end()) return &it->second;
  if (auto it = known_.find(key); it != known_.end()) return &it->second;
  return nullptr;
}

PgStore::Statement PgStore::statementFor(const Delivery& d) const {
  if (d.fields != nullptr) {
    const std::pair<std::int64_t, std::int64_t>* ids = idsOf(KeyOf(*d.fields));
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

// The deliveries named by which, in pipelines of at most kPipelineDepth.
PgStore::Step PgStore::storeEach(const std::vector<Delivery>& deliveries,
                                 const std::vector<std::size_t>& which,
                                 std::vector<Outcome>* outcomes, std::string* error) {
  for (std::size_t from = 0; from < which.size(); from += kPipelineDepth) {
    const std::vector<std::size_t> part(
        which.begin() + static_cast<std::ptrdiff_t>(from),
        which.begin() + static_cast<std::ptrdiff_t>(std::min(which.size(), from + kPipelineDepth)));
    const Step step = storePipelined(deliveries, part, outcomes, error);
    if (step != Step::kOk) return step;
  }
  return Step::kOk;
}

// The deliveries named by which, of sessions and data classes filed already, in one
// statement; one statement each when they do not make plain chains.
PgStore::Step PgStore::storeFiled(const std::vector<Delivery>& deliveries,
                                  const std::vector<std::size_t>& which,
                                  std::vector<Outcome>* outcomes, std::string* error) {
  std::vector<Link> links;
  std::vector<const std::pair<std::int64_t, std::int64_t>*> ids;
  for (const std::size_t i : which) {
    const ForwardedRecord& f = *deliveries[i].fields;
    ids.push_back(idsOf(KeyOf(f)));
    links.push_back(Link{ids.back()->first, f.recordNumber, f.previousRecord});
  }
  std::vector<int> chain, place;
  if (!Chains(links, &chain, &place)) return storeEach(deliveries, which, outcomes, error);
  ArrayText columns[kBatchInsertParams];
  for (std::size_t k = 0; k < which.size(); ++k) {
    const Delivery& d = deliveries[which[k]];
    const ForwardedRecord& f = *d.fields;
    columns[0].Add(std::to_string(ids[k]->first));
    columns[1].Add(std::to_string(f.recordNumber));
    columns[2].Add(std::to_string(ids[k]->second));
    columns[3].Add(f.eventTime);
    columns[4].Add(f.record);
    columns[5].Add(f.storedAt);
    columns[6].Add(std::to_string(f.previousRecord));
    columns[7].Add(d.force ? "true" : "false");
    columns[8].Add(std::to_string(d.streamSequence));
    columns[9].Add(std::to_string(chain[k]));
    columns[10].Add(std::to_string(place[k]));
  }
  const char* values[kBatchInsertParams];
  for (int c = 0; c < kBatchInsertParams; ++c) values[c] = columns[c].Close();
  PGresult* r =
      PQexecPrepared(conn_, kBatchInsertStatement, kBatchInsertParams, values, nullptr, nullptr, 0);
  Step step = Step::kOk;
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != static_cast<int>(which.size())) {
    *error = PQresultErrorMessage(r);
    step = Connected() ? Step::kSqlError : Step::kLost;
  } else {
    for (std::size_t k = 0; k < which.size(); ++k) {
      const std::string_view word = PQgetvalue(r, static_cast<int>(k), 0);
      (*outcomes)[which[k]] = word == "stored"      ? Outcome::kStored
                              : word == "duplicate" ? Outcome::kDuplicate
                                                    : Outcome::kWaiting;
    }
  }
  PQclear(r);
  return step;
}

// Every delivery in the open transaction. A session or data class not filed yet is filed by
// its first record (the function, pipelined); the records of filed ones then go in one
// statement. A record waiting for one that comes later in the same batch is tried again once
// that one is in.
PgStore::Step PgStore::storeAll(const std::vector<Delivery>& deliveries,
                                std::vector<Outcome>* outcomes, std::string* error) {
  outcomes->assign(deliveries.size(), Outcome::kWaiting);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::size_t> waiting, filing, filed;
    std::unordered_set<std::string> filingKeys;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if ((*outcomes)[i] != Outcome::kWaiting) continue;
      waiting.push_back(i);
      const Delivery& d = deliveries[i];
      if (d.fields == nullptr) {
        filing.push_back(i);
      } else if (std::string key = KeyOf(*d.fields); idsOf(key) != nullptr) {
        filed.push_back(i);
      } else if (filingKeys.insert(std::move(key)).second) {
        filing.push_back(i);
      }
    }
    if (waiting.empty()) break;
    Step step = storeEach(deliveries, filing, outcomes, error);
    if (step != Step::kOk) return step;
    if (!filingKeys.empty()) {
      // The others of the sessions just filed join the filed ones, in batch order.
      filed.clear();
      std::vector<std::size_t> rest;
      for (const std::size_t i : waiting) {
        if (std::find(filing.begin(), filing.end(), i) != filing.end()) continue;
        (idsOf(KeyOf(*deliveries[i].fields)) != nullptr ? filed : rest).push_back(i);
      }
      step = storeEach(deliveries, rest, outcomes, error);
      if (step != Step::kOk) return step;
    }
    if (!filed.empty()) step = storeFiled(deliveries, filed, outcomes, error);
    if (step != Step::kOk) return step;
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
