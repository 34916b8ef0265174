// Forwarding with the NATS C client: one connection, one JetStream context, asynchronous
// publishes with a bounded number awaiting their acknowledgement.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "daemon/forward.h"
#include "daemon/forward_consent.h"
#include "daemon/forward_consent_nats.h"
#include "daemon/forward_outbox.h"
#include "log/log.h"
#include "log/repeat_limit.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a publish waits for JetStream's acknowledgement before it counts as failed.
constexpr int64_t kPublishWaitMs = 2000;
// Between two failed attempts (to publish, to reach the stream): doubling up to the cap.
constexpr milliseconds kFirstBackoff{100};
// At most a second, so that forwarding resumes within about a second of the cluster's return.
constexpr milliseconds kMaxBackoff{1000};
// The mark is written at most this often while records flow (and at once when all are in).
constexpr milliseconds kMarkInterval{200};
// How often the outbox is read when it had nothing new.
constexpr milliseconds kPollInterval{20};
// The most bytes of messages awaiting their acknowledgement at once (and at least one message).
constexpr std::size_t kMaxInFlightBytes = 8 * 1024 * 1024;

std::string NowText() {
  return Zelvo::Parlen::Wire::ToUtf8(Platform::UtcTimeText(Platform::SystemClock().NowSeconds()));
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + WithoutPassword(p);
  return out;
}

class NatsForwarder final : public Forwarder {
 public:
  NatsForwarder(ForwardSettings settings, std::unique_ptr<Outbox> outbox,
                std::unique_ptr<ConsentForwarding> consent)
      : settings_(std::move(settings)),
        outbox_(std::move(outbox)),
        consent_(std::move(consent)),
        maxMessage_(settings_.policy.maxMessageBytes) {}
  ~NatsForwarder() override { Stop(); }

  bool Connect(std::string* error);
  void StartThread() {
    thread_ = std::thread([this] { run(); });
  }
  void Stop() override;
  std::size_t MaxRecordBytes() const override {
    return maxMessage_.load() > kForwardAllowance ? maxMessage_.load() - kForwardAllowance : 0;
  }
  ForwardCounters Counters() const override {
    std::lock_guard<std::mutex> lock(mu_);
    ForwardCounters c = counters_;
    c.connection = state_;
    return c;
  }

 private:
  // One message in flight (or a record set aside, acknowledged from the start), by the last
  // outbox id it covers.
  struct Flight {
    std::int64_t id;
    Clock::time_point sent;
    bool acked = false;
    std::size_t bytes = 0;
  };
  // Whether another message may go: fewer than max_in_flight messages and kMaxInFlightBytes
  // awaiting their acknowledgement (the client keeps each until then). Under mu_.
  bool roomInFlight() const {
    return flights_.size() < static_cast<std::size_t>(settings_.policy.maxInFlight) &&
           (flights_.empty() || inFlightBytes_ < kMaxInFlightBytes);
  }
  void popFlight() {
    inFlightBytes_ -= flights_.front().bytes;
    flights_.pop_front();
  }

  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  static void OnConnected(natsConnection*, void* closure);
  static void OnDisconnected(natsConnection*, void* closure);
  static void OnClosed(natsConnection*, void* closure);
  static int64_t ReconnectDelay(natsConnection*, int attempts, void*);

  void setState(const char* state);
  // What the forwarding thread reads under the lock at the start of each round.
  struct Round {
    bool failed = false;
    bool stateChanged = false;
    std::string state;
  };
  void run();
  bool beginRound(Round* round);  // false when stopping
  void recordState(const std::string& state);
  bool backOff();  // false when stopping
  bool publishSome();
  void waitForWork();
  void finish();
  bool ensureStream();
  bool publish(const ForwardMessage& message);
  void setAside(const ForwardMessage& message);
  std::size_t maxMessageBytes();
  void advanceMark(bool force);
  void rewind();
  void dropPending();
  bool sleepFor(milliseconds d);  // false when stopping

  const ForwardSettings settings_;
  std::unique_ptr<Outbox> outbox_;              // the forwarding thread's
  std::unique_ptr<ConsentForwarding> consent_;  // the forwarding thread's
  std::string subject_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::thread thread_;
  bool stopped_ = false;
  bool publishedOnce_ = false;
  bool streamMissingSaid_ = false;  // the forwarding thread's; read by Stop() after the join

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Flight> flights_;  // in publish order, so in id order
  std::size_t inFlightBytes_ = 0;
  std::unordered_map<std::string, std::int64_t> idOf_;
  bool failed_ = false;
  std::string failure_;
  std::string state_ = "connecting";
  bool stateChanged_ = true;
  ForwardCounters counters_;
  // The most a message may be: the server's payload limit, and the policy's when smaller.
  std::atomic<std::size_t> maxMessage_;

  // The forwarding thread's own.
  std::int64_t mark_ = 0;         // everything up to here is in the stream
  std::int64_t next_ = 0;         // the last record handed to the client
  std::int64_t writtenMark_ = 0;  // as the database has it
  Clock::time_point markWritten_;
  milliseconds backoff_ = kFirstBackoff;
  // A mark that could not be written (a full disk) is tried again after a wait that doubles,
  // and said at most once a second.
  Clock::time_point markRetryAt_{};
  milliseconds markWait_ = kFirstBackoff;
  RepeatLimit markWarnings_;
};

bool NatsForwarder::Connect(std::string* error) {
  subject_ = ForwardSubject(settings_.policy.subjectPrefix, settings_.machineId);
  natsOptions* opts = nullptr;
  std::vector<const char*> servers;
  for (const auto& s : settings_.servers) servers.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "zelvo-analyticsd");
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, this);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK && !settings_.policy.credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings_.policy.credentials.c_str(),
                                                nullptr);
  }
  if (s != NATS_OK) {
    *error = std::string("NATS options: ") + natsStatus_GetText(s);
    natsOptions_Destroy(opts);
    return false;
  }
  // With a connected callback the client connects in the background: starting the service
  // never waits for NATS.
  s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_OK) {
    setState("connected");
  } else if (s != NATS_NOT_YET_CONNECTED) {
    *error = std::string("NATS: ") + natsStatus_GetText(s);
    return false;
  }
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kPublishWaitMs;
  // The forwarder keeps its own bound; the client's is only a backstop above it.
  jsOpts.PublishAsync.MaxPending = settings_.policy.maxInFlight * 2 + 16;
  jsOpts.PublishAsync.AckHandler = OnAck;
  jsOpts.PublishAsync.AckHandlerClosure = this;
  s = natsConnection_JetStream(&js_, nc_, &jsOpts);
  if (s != NATS_OK) {
    *error = std::string("JetStream: ") + natsStatus_GetText(s);
    return false;
  }
  mark_ = next_ = writtenMark_ = outbox_->Mark();
  return true;
}

void NatsForwarder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // What is still in flight when the service stops is published again at the next start.
  dropPending();
  // The connection first: its callbacks use this object and the context.
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }
  if (js_ != nullptr) jsCtx_Destroy(js_);
  js_ = nullptr;
  std::string error;
  if (!outbox_->SetConnection("stopped", "", NowText(), &error)) {
    LogWarning("forwarding: cannot record the state: " + error);
  }
  nats_CloseAndWait(1000);
}

int64_t NatsForwarder::ReconnectDelay(natsConnection*, int attempts, void*) {
  const int64_t capped = std::min<int64_t>(attempts, 6);
  return std::min<int64_t>(kMaxBackoff.count(), kFirstBackoff.count() << capped);
}

void NatsForwarder::OnConnected(natsConnection*, void* closure) {
  static_cast<NatsForwarder*>(closure)->setState("connected");
}
void NatsForwarder::OnDisconnected(natsConnection*, void* closure) {
  static_cast<NatsForwarder*>(closure)->setState("reconnecting");
}
void NatsForwarder::OnClosed(natsConnection*, void* closure) {
  static_cast<NatsForwarder*>(closure)->setState("closed");
}

void NatsForwarder::setState(const char* state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == state) return;
    state_ = state;
    stateChanged_ = true;
  }
  cv_.notify_all();
}

void NatsForwarder::OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<NatsForwarder*>(closure);
  const char* msgId = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &msgId) == NATS_OK && msgId != nullptr) {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->idOf_.find(msgId);
    // An acknowledgement of a publish given up on counts all the same: the record is in the
    // stream. An unknown id is one of an earlier round, already dealt with.
    if (it != self->idOf_.end()) {
      const std::int64_t id = it->second;
      if (pa != nullptr) {
        auto f = std::lower_bound(self->flights_.begin(), self->flights_.end(), id,
                                  [](const Flight& fl, std::int64_t v) { return fl.id < v; });
        if (f != self->flights_.end() && f->id == id) f->acked = true;
        self->idOf_.erase(it);
        ++self->counters_.published;
      } else if (!self->failed_) {
        ++self->counters_.publishFailures;
        self->failed_ = true;
        self->failure_ = pae != nullptr && pae->ErrText != nullptr
                             ? std::string(pae->ErrText)
                             : std::string(natsStatus_GetText(pae ? pae->Err : NATS_ERR));
      }
    }
  }
  natsMsg_Destroy(msg);
  self->cv_.notify_all();
}

bool NatsForwarder::sleepFor(milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stop_; });
  return !stop_;
}

bool NatsForwarder::ensureStream() {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string& name = settings_.policy.stream;
  natsStatus s = js_GetStreamInfo(&info, js_, name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  if (s != NATS_NOT_FOUND) {
    LogWarning("forwarding: stream " + name + ": " + natsStatus_GetText(s));
    return false;
  }
  if (!settings_.policy.createStream) {
    if (!streamMissingSaid_) {
      LogWarning("forwarding: stream " + name +
                 " does not exist; waiting for it (zelvo-analytics-collector --create-stream)");
    }
    streamMissingSaid_ = true;
    return false;
  }
  const std::string subjects = settings_.policy.subjectPrefix + ".>";
  const char* subjectList[] = {subjects.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjectList;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = settings_.policy.replicas;
  constexpr std::int64_t kSecond = 1000000000;  // the client takes nanoseconds
  cfg.MaxAge = settings_.policy.maxAgeHours * 3600 * kSecond;
  if (settings_.policy.maxBytes > 0) cfg.MaxBytes = settings_.policy.maxBytes;
  cfg.Duplicates = settings_.policy.duplicateWindowSeconds * kSecond;
  s = js_AddStream(&info, js_, &cfg, nullptr, &code);
  if (s != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    LogWarning("forwarding: cannot create stream " + name + " (" + subjects + ", " +
               std::to_string(cfg.Replicas) +
               " replicas): " + (detail ? detail : natsStatus_GetText(s)));
    return false;
  }
  jsStreamInfo_Destroy(info);
  LogInfo("forwarding: created stream " + name + " for " + subjects + " with " +
          std::to_string(settings_.policy.replicas) + " replica(s)");
  return true;
}

bool NatsForwarder::publish(const ForwardMessage& m) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject_.c_str(), nullptr, m.body.data(),
                                static_cast<int>(m.body.size()));
  for (const auto& [name, value] : m.headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
  }
  if (s == NATS_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    flights_.push_back(Flight{m.lastId, Clock::now(), false, m.Size()});
    inFlightBytes_ += m.Size();
    idOf_[m.id] = m.lastId;
  }
  if (s == NATS_OK) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kPublishWaitMs;
    s = js_PublishMsgAsync(js_, &msg, &po);
    if (s == NATS_OK) publishedOnce_ = true;
  }
  natsMsg_Destroy(msg);  // no effect when the client took it
  if (s != NATS_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.publishFailures;
    if (!failed_) {
      failed_ = true;
      failure_ = natsStatus_GetText(s);
    }
    return false;
  }
  next_ = m.lastId;
  return true;
}

// A record no message can hold: kept on the device, listed, logged once, and passed over.
void NatsForwarder::setAside(const ForwardMessage& m) {
  const std::string reason = "its message would be " + m.body + " bytes, more than the " +
                             std::to_string(maxMessageBytes()) + " the stream takes";
  bool first = false;
  std::string error;
  if (!outbox_->SetAside(m, reason, NowText(), &first, &error)) {
    LogWarning("forwarding: cannot record a record set aside: " + error);
  }
  if (first)
    LogWarning("forwarding: record " + std::to_string(m.firstId) + " set aside: " + reason);
  std::lock_guard<std::mutex> lock(mu_);
  flights_.push_back(Flight{m.lastId, Clock::now(), true});
  next_ = m.lastId;
}

std::size_t NatsForwarder::maxMessageBytes() {
  std::size_t limit = settings_.policy.maxMessageBytes;
  const int64_t server = natsConnection_GetMaxPayload(nc_);
  if (server > 0 && static_cast<std::size_t>(server) < limit)
    limit = static_cast<std::size_t>(server);
  maxMessage_ = limit;
  return limit;
}

void NatsForwarder::advanceMark(bool force) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!flights_.empty() && flights_.front().acked) {
      mark_ = flights_.front().id;
      popFlight();
    }
    counters_.mark = mark_;
    if (mark_ != writtenMark_) backoff_ = kFirstBackoff;
    force = force || flights_.empty();
  }
  if (mark_ == writtenMark_) return;
  if (!force && Clock::now() - markWritten_ < kMarkInterval) return;
  if (Clock::now() < markRetryAt_) return;
  std::string error;
  if (outbox_->SetMark(mark_, NowText(), &error)) {
    writtenMark_ = mark_;
    markWritten_ = Clock::now();
    markWait_ = kFirstBackoff;
  } else {
    markRetryAt_ = Clock::now() + markWait_;
    markWait_ = std::min(markWait_ * 2, kMaxBackoff);
    markWarnings_.Write("forwarding: cannot write the forwarded-up-to mark (will retry): " + error);
  }
}

// Takes back from the client the publishes still awaiting their acknowledgement (the client
// has no list of them before the first publish).
void NatsForwarder::dropPending() {
  if (js_ == nullptr || !publishedOnce_) return;
  natsMsgList pending;
  if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
}

// Gives up on every publish in flight and starts again after the mark, so that the stream
// gets the records in order. What JetStream did store of them comes back as duplicates.
void NatsForwarder::rewind() {
  dropPending();
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!flights_.empty() && flights_.front().acked) {
      mark_ = flights_.front().id;
      popFlight();
    }
    flights_.clear();
    inFlightBytes_ = 0;
    idOf_.clear();
    failed_ = false;
    why.swap(failure_);
  }
  if (backoff_ == kFirstBackoff) {
    LogWarning("forwarding: a publish failed (" + why + "); publishing again after record " +
               std::to_string(mark_));
  }
  next_ = mark_;
}

void NatsForwarder::run() {
  bool streamReady = false;
  Round round;
  while (beginRound(&round)) {
    if (round.stateChanged) recordState(round.state);
    advanceMark(false);
    if (round.failed) {
      rewind();
      if (!backOff()) break;
      continue;
    }
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
      if (!sleepFor(milliseconds(100))) break;
      continue;
    }
    if (!streamReady) {
      streamReady = ensureStream();
      if (!streamReady) {
        if (!backOff()) break;
        continue;
      }
    }
    if (consent_->Due()) {
      consent_->Forward([this](const Protocol::ConsentChanges& changes) {
        return PublishConsentChanges(js_, subject_, changes, maxMessageBytes(), kPublishWaitMs);
      });
    }
    if (!publishSome()) waitForWork();
  }
  finish();
}

bool NatsForwarder::beginRound(Round* round) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return false;
  round->failed = failed_;
  round->stateChanged = stateChanged_;
  stateChanged_ = false;
  round->state = state_;
  // A publish whose acknowledgement never came (a server that died holding it).
  if (!round->failed && !flights_.empty() &&
      Clock::now() - flights_.front().sent > milliseconds(kPublishWaitMs * 2)) {
    round->failed = failed_ = true;
    failure_ = "no acknowledgement";
  }
  return true;
}

void NatsForwarder::recordState(const std::string& state) {
  LogInfo("forwarding: NATS " + state + " (" + Join(settings_.servers) + ")");
  std::string error;
  if (!outbox_->SetConnection(state, Join(settings_.servers), NowText(), &error)) {
    std::lock_guard<std::mutex> lock(mu_);
    stateChanged_ = true;  // again next time round
  }
}

bool NatsForwarder::backOff() {
  if (!sleepFor(backoff_)) return false;
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  return true;
}

// Publishes the next records of the outbox, as many as there is room in flight for; false
// when nothing was sent.
bool NatsForwarder::publishSome() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!roomInFlight()) return false;
  }
  std::string error;
  const auto messages = outbox_->Next(settings_.machineId, next_, maxMessageBytes(), &error);
  if (!error.empty()) LogWarning("forwarding: cannot read the outbox: " + error);
  bool sent = false;
  for (const auto& m : messages) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!roomInFlight()) break;
    }
    if (m.setAside) {
      setAside(m);
    } else if (!publish(m)) {
      break;
    }
    sent = true;
  }
  return sent;
}

void NatsForwarder::waitForWork() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, kPollInterval, [this] { return stop_ || failed_ || stateChanged_; });
}

// Stopping: what is acknowledged by now is recorded.
void NatsForwarder::finish() {
  if (js_ != nullptr) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 1000;
    js_PublishAsyncComplete(js_, &po);
  }
  advanceMark(true);
}

}  // namespace

bool ForwardingAvailable() { return true; }

std::unique_ptr<Forwarder> StartForwarder(const ForwardSettings& settings, std::string* error) {
  if (settings.servers.empty()) {
    *error = "no NATS server given";
    return nullptr;
  }
  if (settings.machineId.empty()) {
    *error = "no machine id (set the policy's device serial_number)";
    return nullptr;
  }
  std::unique_ptr<Outbox> outbox = Outbox::Open(settings.database, error);
  if (!outbox) return nullptr;
  std::unique_ptr<ConsentForwarding> consent =
      ConsentForwarding::Open(settings.database, settings.machineId, error);
  if (!consent) return nullptr;
  auto forwarder = std::make_unique<NatsForwarder>(settings, std::move(outbox), std::move(consent));
  if (!forwarder->Connect(error)) return nullptr;
  forwarder->StartThread();
  return forwarder;
}

}  // namespace Zelvo::Analytics::Daemon
