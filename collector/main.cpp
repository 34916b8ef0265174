// zelvo-analytics-collector: from the JetStream stream that device services forward to,
// into PostgreSQL.
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/options.h"
#include "collector/pg_store.h"
#include "daemon/os/notify.h"
#include "http/metrics_text.h"
#include "http/server.h"
#include "log/log.h"
#include "protocol/consent_changes.h"
#include "protocol/forwarded_record.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0.0.0"
#endif

namespace Collector = Zelvo::Analytics::Collector;
namespace Daemon = Zelvo::Analytics::Daemon;
namespace Protocol = Zelvo::Analytics::Protocol;
using std::chrono::milliseconds;

namespace {

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

constexpr milliseconds kFirstBackoff{100};
// At most a second between attempts, so that filing resumes within about a second of NATS or
// PostgreSQL coming back.
constexpr milliseconds kMaxBackoff{1000};
// How long a fetch waits for a first message when the stream has none for this collector.
constexpr int64_t kFetchWaitMs = 500;
// The most one fetch brings: messages hold up to kMaxRecordsPerMessage records each.
constexpr int64_t kFetchMaxBytes = 16 * 1024 * 1024;
constexpr int64_t kNanosPerSecond = 1000000000;

// Sleeps in short steps so that a stop signal is seen; false when stopping.
bool Pause(milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min(d, milliseconds(50)));
  }
  return !g_stop;
}

milliseconds Next(milliseconds backoff) { return std::min(backoff * 2, kMaxBackoff); }

int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  return std::min<int64_t>(kMaxBackoff.count(), kFirstBackoff.count() << std::min(attempts, 6));
}

// What the metrics show; written by the filing thread and the NATS callbacks.
struct Counters {
  std::atomic<std::uint64_t> stored{0}, duplicates{0}, setAside{0}, messages{0};
  std::atomic<std::uint64_t> consentStored{0}, consentDuplicates{0};
  std::atomic<std::int64_t> lastCommit{0};  // Unix seconds
  std::atomic<bool> natsUp{false}, postgresUp{false};
};
Counters g_counters;

void OnDisconnected(natsConnection*, void*) {
  g_counters.natsUp = false;
  if (!g_stop) Daemon::LogWarning("NATS: connection lost, reconnecting");
}
void OnReconnected(natsConnection* nc, void*) {
  g_counters.natsUp = true;
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  Daemon::LogInfo("NATS: connected to " + Protocol::WithoutPassword(url));
}

// The prefix of the subjects the devices publish on: "zelvo.analytics" of "zelvo.analytics.>"
// (or of "zelvo.analytics.*", or of one machine's "zelvo.analytics.device-7").
std::string SubjectPrefix(const std::string& subject) {
  const std::size_t dot = subject.rfind('.');
  return dot == std::string::npos ? subject : subject.substr(0, dot);
}

class Consumer {
 public:
  explicit Consumer(const Collector::Options& o) : o_(o) {
    for (int i = 0; i < o.connections; ++i) {
      stores_.push_back(std::make_unique<Collector::PgStore>(o.postgres));
    }
  }
  ~Consumer() {
    natsSubscription_Destroy(sub_);
    jsCtx_Destroy(js_);
    if (nc_ != nullptr) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
  }

  bool Connect(std::string* error);
  int CreateStream();
  int Run();
  std::string MetricsText();

 private:
  bool connectPostgres(Collector::PgStore* store);
  bool subscribe();
  // One batch, up to o_.batch messages (NATS_TIMEOUT when none came in kFetchWaitMs).
  struct Fetched {
    natsStatus status = NATS_OK;
    natsMsgList list{};
  };
  Fetched fetch();
  void handle(natsMsgList* list, Collector::PgStore* store);
  // Whether m holds consent changes; if so they are read into *read, checked against the
  // subject, and false returned with m set aside when they cannot be filed.
  bool readConsent(natsMsg* m, Protocol::ConsentChanges* read, bool* isConsent);
  // One filing thread: batches from the queue until it closes.
  void fileBatches(Collector::PgStore* store);
  // Files the messages; false when stopping before they were.
  // storeFn(deliveries, filed, error) files them in one transaction; counted into *stored and
  // *duplicates.
  template <typename D, typename StoreFn>
  bool file(const std::vector<natsMsg*>& messages, const std::vector<D>& deliveries,
            Collector::PgStore* store, StoreFn storeFn, std::atomic<std::uint64_t>* stored,
            std::atomic<std::uint64_t>* duplicates);
  void setAside(natsMsg* m, const std::string& why);

  const Collector::Options& o_;
  // One connection per filing thread: batches are filed side by side.
  std::vector<std::unique_ptr<Collector::PgStore>> stores_;
  // The fetched batch waiting for a filing thread (at most one).
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<natsMsgList> queue_;
  bool queueClosed_ = false;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  const std::string prefix_ = SubjectPrefix(o_.subject);
};

bool Consumer::Connect(std::string* error) {
  natsOptions* opts = nullptr;
  std::vector<const char*> servers;
  for (const auto& s : o_.nats) servers.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "zelvo-analytics-collector");
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  if (s == NATS_OK && !o_.createStream) {
    s = natsOptions_SetRetryOnFailedConnect(opts, true, OnReconnected, nullptr);
  }
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK && !o_.credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, o_.credentials.c_str(), nullptr);
  }
  if (s == NATS_OK) {
    s = natsConnection_Connect(&nc_, opts);
    if (s == NATS_OK) {
      g_counters.natsUp = true;
    } else if (s == NATS_NOT_YET_CONNECTED) {
      s = NATS_OK;
    }
  }
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    *error = std::string("NATS: ") + (detail ? detail : natsStatus_GetText(s));
    return false;
  }
  return true;
}

// --create-stream: the stream the devices publish into, set up on purpose. An existing one is
// left as it is (its settings are printed).
int Consumer::CreateStream() {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js_, o_.stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    std::printf("stream %s exists: %d replica(s); left as it is\n", o_.stream.c_str(),
                static_cast<int>(info->Config->Replicas));
    jsStreamInfo_Destroy(info);
    return 0;
  }
  const char* subjects[] = {o_.subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = o_.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = o_.replicas;
  cfg.MaxAge = o_.maxAgeHours * 3600 * kNanosPerSecond;
  if (o_.maxBytes > 0) cfg.MaxBytes = o_.maxBytes;
  if (o_.maxMessageBytes > 0) cfg.MaxMsgSize = static_cast<int32_t>(o_.maxMessageBytes);
  cfg.Duplicates = o_.duplicateWindowSeconds * kNanosPerSecond;
  s = js_AddStream(&info, js_, &cfg, nullptr, &code);
  if (s != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    std::fprintf(stderr, "zelvo-analytics-collector: cannot create stream %s: %s\n",
                 o_.stream.c_str(), detail ? detail : natsStatus_GetText(s));
    return 1;
  }
  jsStreamInfo_Destroy(info);
  std::printf(
      "created stream %s for %s: %d replica(s), max age %lld h, max bytes %lld, "
      "duplicate window %lld s\n",
      o_.stream.c_str(), o_.subject.c_str(), o_.replicas, o_.maxAgeHours, o_.maxBytes,
      o_.duplicateWindowSeconds);
  return 0;
}

// Connects to PostgreSQL, again and again until it answers or the collector stops.
bool Consumer::connectPostgres(Collector::PgStore* store) {
  milliseconds backoff = kFirstBackoff;
  bool said = false;
  while (!g_stop) {
    std::string error;
    if (store->Connect(&error)) {
      g_counters.postgresUp = true;
      Daemon::LogInfo("PostgreSQL: connected, schema ready");
      return true;
    }
    if (!said) Daemon::LogWarning("PostgreSQL: " + error + " (trying again)");
    said = true;
    if (!Pause(backoff)) break;
    backoff = Next(backoff);
  }
  return false;
}

// The durable pull consumer, made when missing; retried until the stream exists.
bool Consumer::subscribe() {
  milliseconds backoff = kFirstBackoff;
  std::string last;
  while (!g_stop) {
    if (natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = o_.stream.c_str();
      so.Config.Durable = o_.durable.c_str();
      so.Config.AckPolicy = js_AckExplicit;
      so.Config.AckWait = static_cast<int64_t>(o_.ackWait.count()) * 1000000;
      so.Config.MaxAckPending = o_.maxAckPending;
      so.Config.MaxDeliver = -1;
      so.Config.DeliverPolicy = js_DeliverAll;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s =
          js_PullSubscribe(&sub_, js_, o_.subject.c_str(), o_.durable.c_str(), nullptr, &so, &code);
      if (s == NATS_OK) {
        Daemon::LogInfo("reading " + o_.subject + " of stream " + o_.stream + " as durable " +
                        o_.durable);
        return true;
      }
      const char* detail = nats_GetLastError(nullptr);
      const std::string why = detail ? detail : natsStatus_GetText(s);
      if (why != last) Daemon::LogWarning("stream " + o_.stream + ": " + why + " (trying again)");
      last = why;
    }
    if (!Pause(backoff)) break;
    backoff = Next(backoff);
  }
  return false;
}

// What the stream has for this collector now, up to a batch (and kFetchMaxBytes); when it
// has nothing, waits up to kFetchWaitMs for the first message, so that a record published
// is fetched as soon as it is in the stream.
Consumer::Fetched Consumer::fetch() {
  Fetched f;
  jsFetchRequest req;
  jsFetchRequest_Init(&req);
  req.Batch = o_.batch;
  req.MaxBytes = kFetchMaxBytes;
  req.NoWait = true;
  req.Expires = kFetchWaitMs * 1000000;
  f.status = natsSubscription_FetchRequest(&f.list, sub_, &req);
  if (f.status == NATS_NOT_FOUND || (f.status == NATS_OK && f.list.Count == 0)) {
    natsMsgList_Destroy(&f.list);
    f.list = natsMsgList{};
    jsFetchRequest_Init(&req);
    req.Batch = 1;
    req.Expires = kFetchWaitMs * 1000000;
    f.status = natsSubscription_FetchRequest(&f.list, sub_, &req);
  }
  if (Daemon::LogEnabled(Daemon::LogLevel::kDebug)) {
    Daemon::LogDebug("fetched " + std::to_string(f.list.Count) + " (" +
                     natsStatus_GetText(f.status) + ")");
  }
  return f;
}

// A message that is no forwarded record, or whose record PostgreSQL refuses on its own: never
// delivered again.
void Consumer::setAside(natsMsg* m, const std::string& why) {
  Daemon::LogWarning("set aside a message on " +
                     Daemon::Quoted(std::string_view(natsMsg_GetSubject(m))) + ": " + why);
  natsMsg_Term(m, nullptr);
  ++g_counters.setAside;
}

std::uint64_t StreamSequence(natsMsg* m) {
  std::uint64_t sequence = 0;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
    sequence = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
  }
  return sequence;
}

bool Consumer::readConsent(natsMsg* m, Protocol::ConsentChanges* read, bool* isConsent) {
  const char* kind = nullptr;
  *isConsent = natsMsgHeader_Get(m, Protocol::kKindHeader, &kind) == NATS_OK && kind != nullptr &&
               std::string_view(kind) == Protocol::kConsentKind;
  if (!*isConsent) return false;
  const std::string_view body(natsMsg_GetData(m),
                              static_cast<std::size_t>(natsMsg_GetDataLength(m)));
  std::string why;
  if (!Protocol::ReadConsentChanges(body, read, &why)) {
    setAside(m, "consent changes: " + why);
    return false;
  }
  if (Protocol::ForwardSubject(prefix_, read->machine) != natsMsg_GetSubject(m)) {
    setAside(m, "the consent changes name machine " + Daemon::Quoted(read->machine) +
                    ", which does not publish on this subject");
    return false;
  }
  return true;
}

void Consumer::handle(natsMsgList* list, Collector::PgStore* store) {
  const std::size_t n = static_cast<std::size_t>(list->Count);
  std::vector<Protocol::ForwardedMessage> read(n);
  std::vector<Protocol::ConsentChanges> consentRead(n);
  std::vector<Collector::Delivery> deliveries;
  std::vector<Collector::ConsentDelivery> consentDeliveries;
  std::vector<natsMsg*> messages, consentMessages;
  for (std::size_t i = 0; i < n; ++i) {
    natsMsg* m = list->Msgs[i];
    const std::string_view body(natsMsg_GetData(m),
                                static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    bool isConsent = false;
    if (readConsent(m, &consentRead[i], &isConsent)) {
      consentDeliveries.push_back({&consentRead[i], body, StreamSequence(m)});
      consentMessages.push_back(m);
      continue;
    }
    if (isConsent) continue;  // set aside
    std::string why;
    if (!Protocol::ReadForwardMessage(body, &read[i], &why)) {
      setAside(m, why);
      continue;
    }
    // The machine is the one the subject names: the server's permissions let each device
    // publish on its own subject only, so a body naming another is not believed.
    const std::string subject = natsMsg_GetSubject(m);
    if (Protocol::ForwardSubject(prefix_, read[i].session.machine) != subject) {
      setAside(m, "the body names machine " + Daemon::Quoted(read[i].session.machine) +
                      ", which does not publish on this subject");
      continue;
    }
    Collector::Delivery d;
    d.message = &read[i];
    d.streamSequence = StreamSequence(m);
    deliveries.push_back(d);
    messages.push_back(m);
  }
  auto fileAll = [&](auto& list, auto& batch, auto storeFn, std::atomic<std::uint64_t>* stored,
                     std::atomic<std::uint64_t>* duplicates) {
    if (batch.empty()) return;
    if (!file(list, batch, store, storeFn, stored, duplicates)) {
      // Delivered again, to this collector or another.
      for (natsMsg* m : list) natsMsg_Nak(m, nullptr);
    }
  };
  fileAll(
      messages, deliveries,
      [](Collector::PgStore* s, const std::vector<Collector::Delivery>& d, Collector::Filed* f,
         std::string* e) { return s->StoreBatch(d, f, e); },
      &g_counters.stored, &g_counters.duplicates);
  fileAll(
      consentMessages, consentDeliveries,
      [](Collector::PgStore* s, const std::vector<Collector::ConsentDelivery>& d,
         Collector::Filed* f, std::string* e) { return s->StoreConsent(d, f, e); },
      &g_counters.consentStored, &g_counters.consentDuplicates);
}

template <typename D, typename StoreFn>
bool Consumer::file(const std::vector<natsMsg*>& messages, const std::vector<D>& deliveries,
                    Collector::PgStore* store, StoreFn storeFn, std::atomic<std::uint64_t>* stored,
                    std::atomic<std::uint64_t>* duplicates) {
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    Collector::Filed filed;
    std::string error;
    const Collector::StoreOutcome outcome = storeFn(store, deliveries, &filed, &error);
    if (outcome == Collector::StoreOutcome::kCommitted) {
      // Only now, with the transaction committed, is each message acknowledged.
      for (natsMsg* m : messages) natsMsg_Ack(m, nullptr);
      *stored += filed.stored;
      *duplicates += filed.duplicates;
      g_counters.messages += messages.size();
      g_counters.lastCommit = static_cast<std::int64_t>(std::time(nullptr));
      if (Daemon::LogEnabled(Daemon::LogLevel::kDebug)) {
        Daemon::LogDebug("filed " + std::to_string(messages.size()) +
                         " messages: " + std::to_string(filed.stored) + " records stored, " +
                         std::to_string(filed.duplicates) + " duplicates");
      }
      return true;
    }
    if (outcome == Collector::StoreOutcome::kRefused) {
      if (messages.size() == 1) {
        setAside(messages[0], "PostgreSQL refused it: " + error);
        return true;
      }
      // One message that PostgreSQL refuses must not hold up the rest: each on its own.
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!file({messages[i]}, std::vector<D>{deliveries[i]}, store, storeFn, stored,
                  duplicates)) {
          for (std::size_t k = i; k < messages.size(); ++k) natsMsg_Nak(messages[k], nullptr);
          return true;
        }
      }
      return true;
    }
    if (g_stop) return false;
    if (store->Connected()) {
      Daemon::LogWarning("PostgreSQL: the batch was not filed (" + error + "); trying again");
    } else {
      g_counters.postgresUp = false;
      Daemon::LogWarning("PostgreSQL: connection lost (" + error + "); reconnecting");
    }
    // Hold on to the messages while reconnecting, so that they need not come again.
    for (natsMsg* m : messages) natsMsg_InProgress(m, nullptr);
    if (!Pause(backoff)) return false;
    if (!store->Connected() && !connectPostgres(store)) return false;
    backoff = Next(backoff);
  }
}

void Consumer::fileBatches(Collector::PgStore* store) {
  for (;;) {
    natsMsgList list;
    {
      std::unique_lock<std::mutex> lock(queueMu_);
      queueCv_.wait(lock, [this] { return queueClosed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      list = queue_.front();
      queue_.pop_front();
    }
    queueCv_.notify_all();
    if (g_stop) {
      // Delivered again, to this collector or another.
      for (int i = 0; i < list.Count; ++i) natsMsg_Nak(list.Msgs[i], nullptr);
    } else {
      handle(&list, store);
    }
    natsMsgList_Destroy(&list);
  }
}

int Consumer::Run() {
  for (auto& store : stores_) {
    if (!connectPostgres(store.get())) return 0;
  }
  if (!subscribe()) return 0;
  Daemon::NotifyReady("filing " + o_.stream + " into PostgreSQL");
  std::vector<std::thread> filers;
  for (auto& store : stores_) {
    filers.emplace_back([this, s = store.get()] { fileBatches(s); });
  }
  milliseconds backoff = kFirstBackoff;
  std::string last;
  while (!g_stop) {
    {
      // One batch fetched ahead while the batches before are filed: the next filing thread
      // free takes it at once, and what the stream holds beyond stays there for the other
      // collectors sharing the durable.
      std::unique_lock<std::mutex> lock(queueMu_);
      queueCv_.wait(lock, [this] { return g_stop || queue_.empty(); });
    }
    if (g_stop) break;
    Fetched f = fetch();
    if (f.status == NATS_OK) {
      {
        std::lock_guard<std::mutex> lock(queueMu_);
        queue_.push_back(f.list);
      }
      queueCv_.notify_all();
      backoff = kFirstBackoff;
      last.clear();
      continue;
    }
    natsMsgList_Destroy(&f.list);
    if (f.status != NATS_TIMEOUT) {
      const std::string why = natsStatus_GetText(f.status);
      if (why != last) Daemon::LogWarning("fetch: " + why + " (trying again)");
      last = why;
      if (!Pause(backoff)) break;
      backoff = Next(backoff);
    }
  }
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    queueClosed_ = true;
  }
  queueCv_.notify_all();
  for (auto& t : filers) t.join();
  Daemon::NotifyStopping();
  natsConnection_FlushTimeout(nc_, 1000);
  Daemon::LogInfo("stopped: " + std::to_string(g_counters.stored.load()) + " records stored, " +
                  std::to_string(g_counters.duplicates.load()) + " duplicates, " +
                  std::to_string(g_counters.setAside.load()) + " messages set aside");
  return 0;
}

std::string Consumer::MetricsText() {
  Zelvo::Http::MetricsText m;
  m.Counter("zelvo_collector_records_stored_total", "Records inserted into PostgreSQL.",
            static_cast<double>(g_counters.stored.load()));
  m.Counter("zelvo_collector_records_duplicate_total",
            "Records delivered again that PostgreSQL held already.",
            static_cast<double>(g_counters.duplicates.load()));
  m.Counter("zelvo_collector_consent_changes_stored_total",
            "Consent changes inserted into PostgreSQL.",
            static_cast<double>(g_counters.consentStored.load()));
  m.Counter("zelvo_collector_consent_changes_duplicate_total",
            "Consent changes delivered again that PostgreSQL held already.",
            static_cast<double>(g_counters.consentDuplicates.load()));
  m.Counter("zelvo_collector_messages_set_aside_total",
            "Messages set aside (not forwarded records, another machine's, refused values).",
            static_cast<double>(g_counters.setAside.load()));
  m.Counter("zelvo_collector_messages_filed_total", "Messages filed and acknowledged.",
            static_cast<double>(g_counters.messages.load()));
  m.Gauge("zelvo_collector_last_commit_timestamp_seconds",
          "When the last batch was committed (Unix time; 0: none yet).",
          static_cast<double>(g_counters.lastCommit.load()));
  m.Gauge("zelvo_collector_nats_connected", "1 while connected to NATS.",
          g_counters.natsUp ? 1 : 0);
  m.Gauge("zelvo_collector_postgres_connected", "1 while connected to PostgreSQL.",
          g_counters.postgresUp ? 1 : 0);
  double pending = -1, ackPending = -1;
  jsConsumerInfo* ci = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 1000;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (g_counters.natsUp &&
      js_GetConsumerInfo(&ci, js_, o_.stream.c_str(), o_.durable.c_str(), &jo, &code) == NATS_OK) {
    pending = static_cast<double>(ci->NumPending);
    ackPending = static_cast<double>(ci->NumAckPending);
    jsConsumerInfo_Destroy(ci);
  }
  m.Gauge("zelvo_collector_consumer_pending",
          "Messages of the stream the durable consumer has not delivered (-1: unknown).", pending);
  m.Gauge("zelvo_collector_consumer_ack_pending",
          "Messages delivered and not yet acknowledged (-1: unknown).", ackPending);
  return m.Text();
}

void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Serves /metrics and /health of consumer on address; nullptr (logged) when it cannot.
std::unique_ptr<Zelvo::Http::Server> ServeMetrics(Consumer& consumer,
                                                  const Zelvo::Http::ListenAddress& address) {
  auto metrics = std::make_unique<Zelvo::Http::Server>();
  metrics->Raw().Get("/metrics", [&consumer](const httplib::Request&, httplib::Response& r) {
    r.set_content(consumer.MetricsText(), Zelvo::Http::kMetricsContentType);
  });
  metrics->Raw().Get("/health", [](const httplib::Request&, httplib::Response& r) {
    const bool up = g_counters.natsUp && g_counters.postgresUp;
    r.status = up ? 200 : 503;
    r.set_content(up ? "ok\n" : "degraded\n", "text/plain");
  });
  std::string error;
  if (!metrics->Start(address, &error)) {
    Daemon::LogError("--metrics: " + error);
    return nullptr;
  }
  Daemon::LogInfo("metrics on http://" + address.host + ":" + std::to_string(metrics->Port()) +
                  "/metrics");
  return metrics;
}

// Connects, then creates the stream (--create-stream) or files until stopped.
int Run(const Collector::Options& options, const Zelvo::Http::ListenAddress& metricsAddress) {
  Consumer consumer(options);
  std::string error;
  if (!consumer.Connect(&error)) {
    Daemon::LogError(error);
    return 1;
  }
  if (options.createStream) {
    const int rc = consumer.CreateStream();
    g_stop = true;  // the connection closes now: not a loss worth a line
    return rc;
  }
  std::unique_ptr<Zelvo::Http::Server> metrics;
  if (!options.metrics.empty()) {
    metrics = ServeMetrics(consumer, metricsAddress);
    if (!metrics) return 1;
  }
  const int rc = consumer.Run();
  if (metrics) metrics->Stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Collector::Options options;
  std::string error;
  switch (Collector::ParseOptions(argc, argv, &options, &error)) {
    case Collector::ParseOutcome::kHelp:
      std::fputs(Collector::UsageText().c_str(), stdout);
      return 0;
    case Collector::ParseOutcome::kVersion:
      std::printf("zelvo-analytics-collector %s\n", ZELVO_VERSION);
      return 0;
    case Collector::ParseOutcome::kError:
      std::fprintf(stderr,
                   "zelvo-analytics-collector: %s\nTry 'zelvo-analytics-collector --help'.\n",
                   error.c_str());
      return 2;
    case Collector::ParseOutcome::kRun:
      break;
  }
  Zelvo::Http::ListenAddress metricsAddress;
  if (!options.metrics.empty() &&
      !Zelvo::Http::ParseListenAddress(options.metrics, true, &metricsAddress, &error)) {
    std::fprintf(stderr, "zelvo-analytics-collector: --metrics: %s\n", error.c_str());
    return 2;
  }
  Daemon::SetLogProgram("zelvo-analytics-collector");
  Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
  HandleStopSignals();
  const int rc = Run(options, metricsAddress);
  nats_CloseAndWait(1000);
  return rc;
}
