// Forwarding with the NATS C client, as a transport of the outbox loop
// (daemon/forward/loop.h): one connection, one JetStream context, the records of a send as
// messages (GroupForwardMessages) published asynchronously with a bounded number awaiting
// their acknowledgement. The loop keeps the mark, the set-aside records and the backoff; the
// client reconnects by itself, and its state is the one `forward status` shows.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "daemon/forward/consent_nats.h"
#include "daemon/forward/forwarder.h"
#include "daemon/forward/loop.h"
#include "log/log.h"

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
// How often the outbox is read when it had nothing new.
constexpr milliseconds kPollInterval{20};
// The most bytes of messages awaiting their acknowledgement at once (and at least one message).
constexpr std::size_t kMaxInFlightBytes = 8 * 1024 * 1024;
// The most records one send carries: the loop writes the mark after each.
constexpr std::size_t kMaxRecordsPerSend = 64 * Protocol::kMaxRecordsPerMessage;
// Stopping: how long what is published may still be acknowledged.
constexpr milliseconds kStopGrace{1000};
// How long a send publishes: the loop writes the mark after each, so that it is at most about
// this far behind while records flow.
constexpr milliseconds kMarkInterval{200};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + Protocol::WithoutPassword(p);
  return out;
}

class NatsTransport final : public ForwardTransport {
 public:
  explicit NatsTransport(ForwardSettings settings)
      : settings_(std::move(settings)),
        servers_(Join(settings_.servers)),
        subject_(Protocol::ForwardSubject(settings_.policy.subjectPrefix, settings_.machineId)),
        maxMessage_(settings_.policy.maxMessageBytes) {}
  ~NatsTransport() override;

  bool Connect(std::string* error);

  std::size_t Fit(const std::vector<OutboxRecord>& records) override;
  SendOutcome Send(const std::vector<OutboxRecord>& records) override;
  void Cancel() override;
  std::size_t MaxRecordBytes() const override {
    return maxMessage_.load() > Protocol::kForwardAllowance
               ? maxMessage_.load() - Protocol::kForwardAllowance
               : 0;
  }
  std::string Destination() const override { return servers_; }
  std::string ConnectionState() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  bool CarriesConsent() const override { return true; }
  SendOutcome SendConsent(const Protocol::ConsentChanges& changes) override {
    SendOutcome out;
    if (!ready(&out)) {
      if (out.detail.empty()) out.detail = "NATS is not connected";
      return out;
    }
    return PublishConsentChanges(js_, subject_, changes, maxMessageBytes(), kPublishWaitMs);
  }

 private:
  // One message of the send awaiting its acknowledgement, or a record set aside (acknowledged
  // from the start); end is the position after its last record in the send.
  struct Flight {
    std::size_t end;
    Clock::time_point sent;
    bool acked = false;
    std::size_t bytes = 0;
  };
  // Whether another message may go: fewer than max_in_flight messages and kMaxInFlightBytes
  // awaiting their acknowledgement (the client keeps each until then). Under mu_.
  bool roomInFlight() const {
    return awaiting_ < static_cast<std::size_t>(settings_.policy.maxInFlight) &&
           (awaiting_ == 0 || inFlightBytes_ < kMaxInFlightBytes);
  }

  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  static void OnConnected(natsConnection*, void* closure);
  static void OnDisconnected(natsConnection*, void* closure);
  static void OnClosed(natsConnection*, void* closure);
  static int64_t ReconnectDelay(natsConnection*, int attempts, void*);
  void setState(const char* state);
  bool setOptions(natsOptions* opts, std::string* error);

  void acked(const char* msgId, jsPubAck* pa, jsPubAckErr* pae);
  bool ready(SendOutcome* out);
  bool ensureStream(std::string* detail);
  std::size_t maxMessageBytes();
  bool preparedFor(const std::vector<OutboxRecord>& records) const;
  void beginSend();
  bool waitForRoom();
  void waitForAcks();
  bool publish(const ForwardMessage& message, std::size_t end);
  SendOutcome outcome(SendOutcome out);
  void dropPending();

  const ForwardSettings settings_;
  const std::string servers_;  // without passwords
  const std::string subject_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  // The sending thread's own (one send at a time).
  bool streamReady_ = false;
  bool publishedOnce_ = false;
  std::vector<ForwardMessage> prepared_;  // by Fit, for the Send after it
  std::int64_t preparedFirst_ = 0, preparedLast_ = 0;
  std::size_t preparedLimit_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<Flight> flights_;  // of the send in progress, in publish order
  std::unordered_map<std::string, std::size_t> flightOf_;  // message id -> flights_ index
  std::size_t awaiting_ = 0;
  std::size_t inFlightBytes_ = 0;
  bool failed_ = false;
  std::string failure_;
  std::string state_ = "connecting";
  bool closing_ = false;
  // The most a message may be: the server's payload limit, and the policy's when smaller.
  std::atomic<std::size_t> maxMessage_;
};

bool NatsTransport::setOptions(natsOptions* opts, std::string* error) {
  std::vector<const char*> servers;
  for (const auto& s : settings_.servers) servers.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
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
  if (s == NATS_OK) return true;
  *error = std::string("NATS options: ") + natsStatus_GetText(s);
  return false;
}

bool NatsTransport::Connect(std::string* error) {
  LogInfo("forwarding: NATS connecting (" + servers_ + ")");
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    *error = "NATS options: out of memory";
    return false;
  }
  if (!setOptions(opts, error)) {
    natsOptions_Destroy(opts);
    return false;
  }
  // With a connected callback the client connects in the background: starting the service
  // never waits for NATS.
  natsStatus s = natsConnection_Connect(&nc_, opts);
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
  // The transport keeps its own bound; the client's is only a backstop above it.
  jsOpts.PublishAsync.MaxPending = settings_.policy.maxInFlight * 2 + 16;
  jsOpts.PublishAsync.AckHandler = OnAck;
  jsOpts.PublishAsync.AckHandlerClosure = this;
  s = natsConnection_JetStream(&js_, nc_, &jsOpts);
  if (s != NATS_OK) {
    *error = std::string("JetStream: ") + natsStatus_GetText(s);
    return false;
  }
  return true;
}

NatsTransport::~NatsTransport() {
  // What is still in flight when the service stops is published again at the next start.
  dropPending();
  // The connection first: its callbacks use this object and the context. Its closing is no
  // change of state to log.
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (js_ != nullptr) jsCtx_Destroy(js_);
  nats_CloseAndWait(1000);
}

int64_t NatsTransport::ReconnectDelay(natsConnection*, int attempts, void*) {
  const int64_t capped = std::min<int64_t>(attempts, 6);
  return std::min<int64_t>(kMaxBackoff.count(), kFirstBackoff.count() << capped);
}

void NatsTransport::OnConnected(natsConnection*, void* closure) {
  static_cast<NatsTransport*>(closure)->setState("connected");
}
void NatsTransport::OnDisconnected(natsConnection*, void* closure) {
  static_cast<NatsTransport*>(closure)->setState("reconnecting");
}
void NatsTransport::OnClosed(natsConnection*, void* closure) {
  static_cast<NatsTransport*>(closure)->setState("closed");
}

void NatsTransport::setState(const char* state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == state || closing_) return;
    state_ = state;
  }
  LogInfo(std::string("forwarding: NATS ") + state + " (" + servers_ + ")");
}

void NatsTransport::OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<NatsTransport*>(closure);
  const char* msgId = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &msgId) == NATS_OK && msgId != nullptr) {
    self->acked(msgId, pa, pae);
  }
  natsMsg_Destroy(msg);
}

void NatsTransport::acked(const char* msgId, jsPubAck* pa, jsPubAckErr* pae) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = flightOf_.find(msgId);
    // An unknown id is one of an earlier send, already given up on.
    if (it == flightOf_.end()) return;
    Flight& f = flights_[it->second];
    if (pa != nullptr) {
      f.acked = true;
      --awaiting_;
      inFlightBytes_ -= f.bytes;
      flightOf_.erase(it);
    } else if (!failed_) {
      failed_ = true;
      failure_ = pae != nullptr && pae->ErrText != nullptr
                     ? std::string(pae->ErrText)
                     : std::string(natsStatus_GetText(pae ? pae->Err : NATS_ERR));
    }
  }
  cv_.notify_all();
}

void NatsTransport::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

// The stream exists (or is created, with create_stream); else the reason in *detail.
bool NatsTransport::ensureStream(std::string* detail) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string& name = settings_.policy.stream;
  natsStatus s = js_GetStreamInfo(&info, js_, name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  if (s != NATS_NOT_FOUND) {
    *detail = "stream " + name + ": " + natsStatus_GetText(s);
    return false;
  }
  if (!settings_.policy.createStream) {
    *detail = "stream " + name +
              " does not exist; waiting for it (zelvo-analytics-collector --create-stream)";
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
    const char* why = nats_GetLastError(nullptr);
    *detail = "cannot create stream " + name + " (" + subjects + ", " +
              std::to_string(cfg.Replicas) + " replicas): " + (why ? why : natsStatus_GetText(s));
    return false;
  }
  jsStreamInfo_Destroy(info);
  LogInfo("forwarding: created stream " + name + " for " + subjects + " with " +
          std::to_string(settings_.policy.replicas) + " replica(s)");
  return true;
}

std::size_t NatsTransport::maxMessageBytes() {
  std::size_t limit = settings_.policy.maxMessageBytes;
  const int64_t server = natsConnection_GetMaxPayload(nc_);
  if (server > 0 && static_cast<std::size_t>(server) < limit)
    limit = static_cast<std::size_t>(server);
  maxMessage_ = limit;
  return limit;
}

// Connected, with the stream there; else why not (nothing when the connection's state says
// it).
bool NatsTransport::ready(SendOutcome* out) {
  out->kind = SendOutcome::Kind::kRetry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return false;
  }
  if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) return false;
  if (!streamReady_) streamReady_ = ensureStream(&out->detail);
  return streamReady_;
}

// The messages of the records, the last left for the next send when it may be missing records
// that follow (a message is made the same from its first record whenever it is made).
std::size_t NatsTransport::Fit(const std::vector<OutboxRecord>& records) {
  preparedLimit_ = maxMessageBytes();
  prepared_ = Protocol::GroupForwardMessages(settings_.machineId, records, preparedLimit_, true);
  std::size_t count = 0;
  for (const ForwardMessage& m : prepared_) count += m.records;
  preparedFirst_ = records.front().id;
  preparedLast_ = records[count - 1].id;
  return count;
}

bool NatsTransport::preparedFor(const std::vector<OutboxRecord>& records) const {
  return !prepared_.empty() && records.front().id == preparedFirst_ &&
         records.back().id == preparedLast_ && prepared_.back().lastId == preparedLast_;
}

void NatsTransport::beginSend() {
  std::lock_guard<std::mutex> lock(mu_);
  flights_.clear();
  flights_.reserve(prepared_.size());
  flightOf_.clear();
  awaiting_ = 0;
  inFlightBytes_ = 0;
  failed_ = false;
  failure_.clear();
}

// Until another message may go; false when it may not (a failure, a stop, an
// acknowledgement that does not come).
bool NatsTransport::waitForRoom() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (failed_ || cancelled_) return false;
    if (roomInFlight()) return true;
    const auto oldest =
        std::find_if(flights_.begin(), flights_.end(), [](const Flight& f) { return !f.acked; });
    const auto deadline = oldest->sent + milliseconds(kPublishWaitMs * 2);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      failed_ = true;
      failure_ = "no acknowledgement";
    }
  }
}

// Until every message published is acknowledged, a failure, or (a publish whose
// acknowledgement never came: a server that died holding it) twice the client's wait; when
// stopping, a second at most.
void NatsTransport::waitForAcks() {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + milliseconds(kPublishWaitMs * 2);
  bool graced = false;
  auto graceEnd = Clock::time_point::max();
  while (awaiting_ > 0 && !failed_) {
    if (cancelled_ && !graced) {
      graced = true;
      graceEnd = Clock::now() + kStopGrace;
    }
    const auto until = std::min(deadline, graceEnd);
    if (Clock::now() >= until) {
      if (!cancelled_) {
        failed_ = true;
        failure_ = "no acknowledgement";
      }
      return;
    }
    cv_.wait_until(lock, until);
  }
}

bool NatsTransport::publish(const ForwardMessage& m, std::size_t end) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject_.c_str(), nullptr, m.body.data(),
                                static_cast<int>(m.body.size()));
  for (const auto& [name, value] : m.headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
  }
  if (s == NATS_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    flightOf_[m.id] = flights_.size();
    flights_.push_back(Flight{end, Clock::now(), false, m.Size()});
    ++awaiting_;
    inFlightBytes_ += m.Size();
  }
  if (s == NATS_OK) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kPublishWaitMs;
    s = js_PublishMsgAsync(js_, &msg, &po);
    if (s == NATS_OK) publishedOnce_ = true;
  }
  natsMsg_Destroy(msg);  // no effect when the client took it
  if (s == NATS_OK) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_) {
    failed_ = true;
    failure_ = natsStatus_GetText(s);
  }
  return false;
}

SendOutcome NatsTransport::Send(const std::vector<OutboxRecord>& records) {
  SendOutcome out;
  if (!ready(&out)) return out;
  if (records.empty()) {
    out.kind = SendOutcome::Kind::kDelivered;
    return out;
  }
  if (!preparedFor(records) || preparedLimit_ != maxMessageBytes()) {
    prepared_ =
        Protocol::GroupForwardMessages(settings_.machineId, records, maxMessageBytes(), false);
  }
  beginSend();
  const Clock::time_point start = Clock::now();
  std::size_t position = 0;
  for (const ForwardMessage& m : prepared_) {
    if (position > 0 && Clock::now() - start >= kMarkInterval) break;
    if (m.setAside) {
      // A record no message can hold: the loop keeps it on the device, lists it and logs it.
      out.refused.emplace_back(position,
                               "its message would be " + m.body + " bytes, more than the " +
                                   std::to_string(maxMessageBytes()) + " the stream takes");
      position += m.records;
      std::lock_guard<std::mutex> lock(mu_);
      flights_.push_back(Flight{position, Clock::now(), true});
      continue;
    }
    if (!waitForRoom() || !publish(m, position + m.records)) break;
    position += m.records;
  }
  waitForAcks();
  return outcome(std::move(out));
}

// What became of the send: delivered when every message published is acknowledged (all of
// the records, or those it had time for), else how many records from the first are, and why
// the rest are not.
SendOutcome NatsTransport::outcome(SendOutcome out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool acked = !flights_.empty();
    for (const Flight& f : flights_) {
      if (!f.acked) {
        acked = false;
        break;
      }
      out.delivered = f.end;
      if (f.bytes > 0) ++out.acknowledged;
    }
    if (acked && !failed_ && !(cancelled_ && flights_.size() < prepared_.size())) {
      out.kind = SendOutcome::Kind::kDelivered;
      if (flights_.size() == prepared_.size()) out.delivered = 0;
      return out;
    }
    // Stopping says nothing; a failure says what it was.
    if (failed_) out.detail = "a publish failed (" + failure_ + ")";
  }
  dropPending();
  return out;
}

// Takes back from the client the publishes still awaiting their acknowledgement (the client
// has no list of them before the first publish).
void NatsTransport::dropPending() {
  if (js_ == nullptr || !publishedOnce_) return;
  natsMsgList pending;
  if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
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
  auto transport = std::make_unique<NatsTransport>(settings);
  if (!transport->Connect(error)) return nullptr;
  ForwardLoopSettings loop;
  loop.database = settings.database;
  loop.machineId = settings.machineId;
  loop.maxRecords = std::clamp<std::size_t>(
      static_cast<std::size_t>(settings.policy.maxInFlight) * Protocol::kMaxRecordsPerMessage,
      Protocol::kMaxRecordsPerMessage, kMaxRecordsPerSend);
  loop.maxReadBytes = std::max(kMaxInFlightBytes, settings.policy.maxMessageBytes);
  loop.pollInterval = kPollInterval;
  loop.firstBackoff = kFirstBackoff;
  loop.maxBackoff = kMaxBackoff;
  std::vector<std::unique_ptr<ForwardTransport>> transports;
  transports.push_back(std::move(transport));
  return StartForwardLoop(loop, std::move(transports), error);
}

}  // namespace Zelvo::Analytics::Daemon
