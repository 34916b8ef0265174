// zelvo-analytics-collector: from the JetStream stream that device services forward to,
// into PostgreSQL.
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/forwarded_record.h"
#include "collector/options.h"
#include "collector/pg_store.h"
#include "daemon/log.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0.0.0"
#endif

namespace Collector = Zelvo::Analytics::Collector;
namespace Daemon = Zelvo::Analytics::Daemon;
using std::chrono::milliseconds;

namespace {

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{5000};
constexpr int64_t kFetchWaitMs = 500;
// A record whose predecessor has not come after this many deliveries is stored all the same
// (its session then has a gap that a later redelivery fills out of order).
constexpr uint64_t kForceAfterDeliveries = 100;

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

void OnDisconnected(natsConnection*, void*) {
  if (!g_stop) Daemon::LogWarning("NATS: disconnected, reconnecting");
}
void OnReconnected(natsConnection*, void*) { Daemon::LogInfo("NATS: connected"); }

// Connects to PostgreSQL, again and again until it answers or the collector stops.
bool ConnectPostgres(Collector::PgStore* store) {
  milliseconds backoff = kFirstBackoff;
  bool said = false;
  while (!g_stop) {
    std::string error;
    if (store->Connect(&error)) {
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

class Consumer {
 public:
  explicit Consumer(const Collector::Options& o) : o_(o), store_(o.postgres) {}
  ~Consumer() {
    natsSubscription_Destroy(sub_);
    jsCtx_Destroy(js_);
    if (nc_ != nullptr) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
  }

  int Run();

 private:
  bool connect(std::string* error);
  bool subscribe();
  // One batch, up to o_.batch messages (NATS_TIMEOUT when none came in kFetchWaitMs).
  struct Fetched {
    natsStatus status = NATS_OK;
    natsMsgList list{};
  };
  Fetched fetch();
  void handle(natsMsgList* list);

  const Collector::Options& o_;
  Collector::PgStore store_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::uint64_t stored_ = 0, duplicates_ = 0, rejected_ = 0;
};

bool Consumer::connect(std::string* error) {
  natsOptions* opts = nullptr;
  std::vector<const char*> servers;
  for (const auto& s : o_.nats) servers.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "zelvo-analytics-collector");
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, OnReconnected, nullptr);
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
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
  }
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    *error = std::string("NATS: ") + natsStatus_GetText(s);
    return false;
  }
  return true;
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

Consumer::Fetched Consumer::fetch() {
  Fetched f;
  jsErrCode code = static_cast<jsErrCode>(0);
  f.status = natsSubscription_Fetch(&f.list, sub_, o_.batch, kFetchWaitMs, &code);
  return f;
}

void Consumer::handle(natsMsgList* list) {
  std::vector<Collector::Delivery> deliveries;
  std::vector<natsMsg*> messages;
  // Reserved whole, so that the deliveries' pointers into it stay valid.
  std::vector<Collector::ForwardedRecord> fields(static_cast<std::size_t>(list->Count));
  for (int i = 0; i < list->Count; ++i) {
    natsMsg* m = list->Msgs[i];
    const std::string_view body(natsMsg_GetData(m),
                                static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    std::string why;
    Collector::ForwardedRecord& f = fields[static_cast<std::size_t>(i)];
    if (!Collector::ReadForwardedRecord(body, &f, &why)) {
      // Not a forwarded record: never delivered again.
      Daemon::LogWarning("set aside a message on " +
                         Daemon::Quoted(std::string_view(natsMsg_GetSubject(m))) + ": " + why);
      natsMsg_Term(m, nullptr);
      ++rejected_;
      continue;
    }
    Collector::Delivery d;
    d.body = body;
    d.fields = &f;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
      d.streamSequence = meta->Sequence.Stream;
      d.force = meta->NumDelivered > kForceAfterDeliveries;
      jsMsgMetaData_Destroy(meta);
    }
    deliveries.push_back(d);
    messages.push_back(m);
  }
  if (deliveries.empty()) return;

  std::vector<Collector::Outcome> outcomes;
  std::string error;
  milliseconds backoff = kFirstBackoff;
  while (!store_.StoreBatch(deliveries, &outcomes, &error)) {
    Daemon::LogWarning("PostgreSQL: the batch was not stored: " + error);
    if (g_stop) {
      // Delivered again, to this collector or another, after the acknowledgement wait.
      for (natsMsg* m : messages) natsMsg_Nak(m, nullptr);
      return;
    }
    // Hold on to the messages while reconnecting, so that they need not come again.
    for (natsMsg* m : messages) natsMsg_InProgress(m, nullptr);
    if (!Pause(backoff) || !ConnectPostgres(&store_)) {
      for (natsMsg* m : messages) natsMsg_Nak(m, nullptr);
      return;
    }
    backoff = Next(backoff);
  }
  // Only now, with the transaction committed, is each message acknowledged.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    switch (outcomes[i]) {
      case Collector::Outcome::kStored:
        ++stored_;
        natsMsg_Ack(messages[i], nullptr);
        break;
      case Collector::Outcome::kDuplicate:
        ++duplicates_;
        natsMsg_Ack(messages[i], nullptr);
        break;
      case Collector::Outcome::kWaiting: {
        jsMsgMetaData* meta = nullptr;
        uint64_t delivered = 1;
        if (natsMsg_GetMetaData(&meta, messages[i]) == NATS_OK) {
          delivered = meta->NumDelivered;
          jsMsgMetaData_Destroy(meta);
        }
        const int64_t delayMs = std::min<int64_t>(1000, 50 * static_cast<int64_t>(delivered));
        natsMsg_NakWithDelay(messages[i], delayMs, nullptr);
        break;
      }
      case Collector::Outcome::kRejected:
        ++rejected_;
        Daemon::LogWarning("PostgreSQL refused a record (set aside): " + error);
        natsMsg_Term(messages[i], nullptr);
        break;
    }
  }
  if (Daemon::LogEnabled(Daemon::LogLevel::kDebug)) {
    Daemon::LogDebug("batch of " + std::to_string(messages.size()) + ": " +
                     std::to_string(stored_) + " stored, " + std::to_string(duplicates_) +
                     " duplicates so far");
  }
}

int Consumer::Run() {
  std::string error;
  if (!connect(&error)) {
    Daemon::LogError(error);
    return 1;
  }
  if (!ConnectPostgres(&store_)) return 0;
  if (!subscribe()) return 0;
  milliseconds backoff = kFirstBackoff;
  std::string last;
  std::future<Fetched> next = std::async(std::launch::async, [this] { return fetch(); });
  for (;;) {
    Fetched f = next.get();
    if (f.status == NATS_OK && !g_stop) {
      // The next batch comes while this one is stored and acknowledged.
      next = std::async(std::launch::async, [this] { return fetch(); });
      handle(&f.list);
      natsMsgList_Destroy(&f.list);
      backoff = kFirstBackoff;
      last.clear();
      continue;
    }
    // Fetched while stopping: delivered again, to this collector or another.
    if (f.status == NATS_OK) {
      for (int i = 0; i < f.list.Count; ++i) natsMsg_Nak(f.list.Msgs[i], nullptr);
    }
    natsMsgList_Destroy(&f.list);
    if (g_stop) break;
    if (f.status != NATS_TIMEOUT) {
      const std::string why = natsStatus_GetText(f.status);
      if (why != last) Daemon::LogWarning("fetch: " + why + " (trying again)");
      last = why;
      if (!Pause(backoff)) break;
      backoff = Next(backoff);
    }
    next = std::async(std::launch::async, [this] { return fetch(); });
  }
  natsConnection_FlushTimeout(nc_, 1000);
  Daemon::LogInfo("stopped: " + std::to_string(stored_) + " records stored, " +
                  std::to_string(duplicates_) + " duplicates, " + std::to_string(rejected_) +
                  " set aside");
  return 0;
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
  Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int rc;
  {
    Consumer consumer(options);
    rc = consumer.Run();
  }
  nats_CloseAndWait(1000);
  return rc;
}
