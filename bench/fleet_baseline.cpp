// The two baselines of the fleet benchmark (bench/fleet_bench.sh), each moving the same
// records as the forwarding pipeline does, one step alone:
//   fleet_baseline publish URLS STREAM SUBJECT COUNT IN_FLIGHT
//       COUNT records, each in a message of its own (the forwarder's body, message id and
//       headers for one record), published straight to JetStream, at most IN_FLIGHT awaiting
//       their acknowledgement, until all are acknowledged
//   fleet_baseline copy CONNINFO COUNT BATCH [FIRST]
//       the same records' rows by COPY into one PostgreSQL table of the events' columns,
//       unique key and indexes, BATCH rows per transaction; records FIRST (0) on, so that
//       copies side by side into the table (made by one before) file rows of their own
// Each prints "seconds S" for the whole run. And, so that a collector's run is timed from its
// first fetch rather than from the making of a replicated consumer:
//   fleet_baseline consumer URLS STREAM DURABLE SUBJECT
//       the durable pull consumer the collector makes (its default settings), made now
#include <libpq-fe.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/forwarded_record.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace Protocol = Zelvo::Analytics::Protocol;

Protocol::OutboxRecord RecordNumber(long i) {
  Protocol::OutboxRecord r;
  r.id = i + 1;
  r.application = "BenchApp";
  r.appVersion = "1.0";
  r.sessionId = "SESSION-" + std::to_string(i / 100);
  r.recordNumber = i % 100;
  r.previousRecord = i % 100 - 1;
  r.dataClass = "PageView";
  r.dataClassVersion = "1";
  r.dataClassName = "Page view";
  r.eventTime = "20261231T101500";
  r.record = "{\"PageView\":{\"page\":\"page " + std::to_string(i) +
             "\",\"n\":" + std::to_string(i) + ",\"DT\":\"20261231T101500\",\"V\":\"1\"}}";
  r.storedAt = "2026-12-31T10:15:00Z";
  return r;
}

natsConnection* ConnectAll(const char* urls) {
  std::vector<std::string> servers;
  for (std::string all = urls; !all.empty();) {
    const auto comma = all.find(',');
    servers.push_back(all.substr(0, comma));
    all = comma == std::string::npos ? "" : all.substr(comma + 1);
  }
  std::vector<const char*> list;
  for (const auto& s : servers) list.push_back(s.c_str());
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
  if (natsConnection_Connect(&nc, opts) != NATS_OK) {
    std::fprintf(stderr, "fleet_baseline: cannot connect to %s\n", urls);
    nc = nullptr;
  }
  natsOptions_Destroy(opts);
  return nc;
}

// The collector's durable, as its subscription makes it with the default options
// (collector/options.h, collector/main.cpp).
int Consumer(const char* urls, const char* stream, const char* durable, const char* subject) {
  natsConnection* nc = ConnectAll(urls);
  if (nc == nullptr) return 1;
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = 30000LL * 1000000;
  cfg.MaxAckPending = 20000;
  cfg.MaxDeliver = -1;
  cfg.DeliverPolicy = js_DeliverAll;
  cfg.FilterSubject = subject;
  jsConsumerInfo* ci = nullptr;
  const natsStatus s = js_AddConsumer(&ci, js, stream, &cfg, nullptr, nullptr);
  if (s != NATS_OK) {
    std::fprintf(stderr, "fleet_baseline: cannot make consumer %s: %s\n", durable,
                 nats_GetLastError(nullptr));
    return 1;
  }
  jsConsumerInfo_Destroy(ci);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_CloseAndWait(1000);
  return 0;
}

int Publish(const char* urls, const char* stream, const char* subject, long count, int inFlight) {
  natsConnection* nc = ConnectAll(urls);
  if (nc == nullptr) return 1;
  jsCtx* js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = inFlight;
  natsConnection_JetStream(&js, nc, &jo);
  const std::string subjects = std::string(subject) + ".>";
  const char* subjectList[] = {subjects.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream;
  cfg.Subjects = subjectList;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = 3;
  jsStreamInfo* si = nullptr;
  if (js_AddStream(&si, js, &cfg, nullptr, nullptr) != NATS_OK) {
    std::fprintf(stderr, "fleet_baseline: cannot create stream %s: %s\n", stream,
                 nats_GetLastError(nullptr));
    return 1;
  }
  jsStreamInfo_Destroy(si);
  const std::string subj = Protocol::ForwardSubject(subject, "bench-machine");
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const Protocol::OutboxRecord r = RecordNumber(i);
    // Each record in a message of its own, as the forwarder's message of one record is.
    const Protocol::ForwardMessage m =
        Protocol::GroupForwardMessages("bench-machine", {r}, 1 << 20, false)[0];
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subj.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size()));
    for (const auto& [name, value] : m.headers) natsMsgHeader_Set(msg, name.c_str(), value.c_str());
    // A full window makes the call wait (StallWait) and fail; then it is simply tried again.
    natsStatus s;
    int tries = 0;
    while ((s = js_PublishMsgAsync(js, &msg, nullptr)) == NATS_TIMEOUT && ++tries < 1000) {
    }
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      std::fprintf(stderr, "fleet_baseline: publish: %s\n", natsStatus_GetText(s));
      return 1;
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if (js_PublishAsyncComplete(js, &po) != NATS_OK) {
    std::fprintf(stderr, "fleet_baseline: not every publish was acknowledged\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("seconds %.4f\n", seconds);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_CloseAndWait(1000);
  return 0;
}

bool Exec(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "fleet_baseline: %s", PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// The same rows by COPY, as fast as PostgreSQL takes them: one table of the events' columns
// and unique key, COPY of `batch` rows a transaction.
int Copy(const char* conninfo, long first, long count, int batch) {
  PGconn* c = PQconnectdb(conninfo);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "fleet_baseline: %s", PQerrorMessage(c));
    return 1;
  }
  if (!Exec(c, "SET client_min_messages = warning") ||
      !Exec(c,
            "CREATE TABLE IF NOT EXISTS copy_events (id bigserial PRIMARY KEY, session_id bigint "
            "NOT NULL, record_number bigint NOT NULL, previous_record bigint, data_class_id "
            "bigint NOT NULL, event_time text NOT NULL, record jsonb, record_text text, "
            "stored_at timestamptz NOT NULL, received_at timestamptz NOT NULL DEFAULT now(), "
            "stream_sequence bigint NOT NULL, UNIQUE (session_id, record_number))") ||
      // The collector's indexes of events, so that both write the same.
      !Exec(c, "CREATE INDEX IF NOT EXISTS copy_by_class ON copy_events(data_class_id)") ||
      !Exec(c,
            "CREATE INDEX IF NOT EXISTS copy_by_received ON copy_events USING brin "
            "(received_at)")) {
    return 1;
  }
  const auto start = Clock::now();
  std::string rows;
  for (long i = first; i < first + count; i += batch) {
    rows.clear();
    for (long j = i; j < first + count && j < i + batch; ++j) {
      const Protocol::OutboxRecord r = RecordNumber(j);
      const std::string session = std::to_string(j / 100);
      rows += session + '\t' + std::to_string(r.recordNumber) + '\t' +
              std::to_string(r.previousRecord) + "\t1\t" + r.eventTime + '\t' + r.record + '\t' +
              r.record + '\t' + r.storedAt + '\t' + std::to_string(j) + '\n';
    }
    if (!Exec(c, "BEGIN")) return 1;
    PGresult* res = PQexec(c,
                           "COPY copy_events(session_id, record_number, previous_record, "
                           "data_class_id, event_time, record, record_text, stored_at, "
                           "stream_sequence) FROM STDIN");
    const bool copying = PQresultStatus(res) == PGRES_COPY_IN;
    PQclear(res);
    if (!copying || PQputCopyData(c, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(c, nullptr) != 1) {
      std::fprintf(stderr, "fleet_baseline: %s", PQerrorMessage(c));
      return 1;
    }
    res = PQgetResult(c);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "fleet_baseline: %s", PQresultErrorMessage(res));
    PQclear(res);
    while ((res = PQgetResult(c)) != nullptr) PQclear(res);
    if (!ok || !Exec(c, "COMMIT")) return 1;
  }
  std::printf("seconds %.4f\n", std::chrono::duration<double>(Clock::now() - start).count());
  PQfinish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "publish" && argc == 7) {
    return Publish(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atoi(argv[6]));
  }
  if (mode == "copy" && (argc == 5 || argc == 6)) {
    return Copy(argv[2], argc == 6 ? std::atol(argv[5]) : 0, std::atol(argv[3]),
                std::atoi(argv[4]));
  }
  if (mode == "consumer" && argc == 6) return Consumer(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: fleet_baseline publish URLS STREAM SUBJECT COUNT IN_FLIGHT\n"
               "       fleet_baseline copy CONNINFO COUNT BATCH [FIRST]\n"
               "       fleet_baseline consumer URLS STREAM DURABLE SUBJECT\n");
  return 2;
}
