/*
 * Publishes a request's messages to JetStream asynchronously and blocks the calling thread until
 * they are settled. PublishAll enters each message in State::pending under a shared Batch, and the
 * client's threads call OnAck, which counts the batch down and wakes the waiting requests. One
 * mutex guards the map and the batches' contents, and one condition variable serves all requests.
 * Start builds the connection and the JetStream context, and the destructor takes them down before
 * State is freed.
 */
#include "gateway/publisher_nats.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "log/log.h"

namespace Zelvo::Analytics::Gateway {
namespace {

// How long a publish waits for its acknowledgement; a request waits a little longer.
constexpr int64_t kPublishWaitMs = 5000;
constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 2000;

// One request's messages in flight.
struct Batch {
  // Messages registered but not yet settled, whether by success or failure; guarded by State::mu.
  std::size_t left;
  std::string failure;  // the first
};

int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  // Doubles from 100 ms: attempts 0 gives 100, 4 gives 1600, and 5 gives 3200, cut to 2000.
  // Capping the shift at 5 keeps a long outage from overflowing it.
  return std::min<int64_t>(kMaxBackoffMs, kFirstBackoffMs << std::min(attempts, 5));
}

void OnDisconnected(natsConnection*, void*) {
  Daemon::LogWarning("NATS: disconnected, reconnecting");
}
void OnConnected(natsConnection*, void*) { Daemon::LogInfo("NATS: connected"); }

}  // namespace

struct NatsPublisher::State {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  // The message (the client hands the same one back to the acknowledgement handler) and the
  // batch it belongs to.
  std::unordered_map<natsMsg*, std::shared_ptr<Batch>> pending;

  // Runs on a client thread, once a message is acknowledged or has failed; a null pa means
  // failure.
  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<State*>(closure);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      auto it = self->pending.find(msg);
      if (it != self->pending.end()) {
        Batch& b = *it->second;
        // Only the first failure of a batch is kept, as the text the request reports.
        if (pa == nullptr && b.failure.empty()) {
          b.failure = pae != nullptr && pae->ErrText != nullptr
                          ? std::string(pae->ErrText)
                          : std::string(natsStatus_GetText(pae ? pae->Err : NATS_ERR));
        }
        // Failures count down too, otherwise the request would sit out its whole wait.
        --b.left;
        self->pending.erase(it);
      }
    }
    // The handler owns the message. Its entry is erased before this, because a freed address may
    // come back as the key of a new message.
    natsMsg_Destroy(msg);
    // Requests share the condition variable, so waking just one could pick a request whose batch
    // is still incomplete.
    self->cv.notify_all();
  }
};

NatsPublisher::NatsPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

NatsPublisher::~NatsPublisher() {
  if (state_->nc != nullptr) {
    natsConnection_Close(state_->nc);
    natsConnection_Destroy(state_->nc);
  }
  if (state_->js != nullptr) jsCtx_Destroy(state_->js);
  // OnAck holds a raw pointer to State, which is freed after this body; the library's threads get
  // up to a second to finish first. This shuts the library down for the whole process.
  nats_CloseAndWait(1000);
}

std::unique_ptr<NatsPublisher> NatsPublisher::Start(const std::vector<std::string>& servers,
                                                    const std::string& credentials,
                                                    std::string* why) {
  auto state = std::make_unique<State>();
  natsOptions* opts = nullptr;
  std::vector<const char*> urls;
  for (const auto& s : servers) urls.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "zelvo-analytics-gateway");
  // -1 means reconnecting is never given up.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, ReconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnConnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK && !credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, credentials.c_str(), nullptr);
  }
  if (s == NATS_OK) {
    s = natsConnection_Connect(&state->nc, opts);
    // With retry on failed connect set, an unreachable server is no error here: the client keeps
    // trying in the background, and Connected() is false meanwhile.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
  }
  natsOptions_Destroy(opts);
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kPublishWaitMs;
  // Once this many publishes are unacknowledged, a further one blocks for up to StallWait and then
  // fails.
  jsOpts.PublishAsync.MaxPending = 65536;
  jsOpts.PublishAsync.StallWait = kPublishWaitMs;
  jsOpts.PublishAsync.AckHandler = State::OnAck;
  // State lives on the heap, so this pointer stays valid when the unique_ptr is moved into the
  // publisher.
  jsOpts.PublishAsync.AckHandlerClosure = state.get();
  if (s == NATS_OK) s = natsConnection_JetStream(&state->js, state->nc, &jsOpts);
  if (s != NATS_OK) {
    *why = std::string("NATS: ") + natsStatus_GetText(s);
    return nullptr;
  }
  return std::unique_ptr<NatsPublisher>(new NatsPublisher(std::move(state)));
}

bool NatsPublisher::Connected() const {
  return natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CONNECTED;
}

std::size_t NatsPublisher::MaxPayload() const {
  // The server announces its limit on connecting, so 0 stands for a limit not known, not for a
  // limit of zero.
  const int64_t n = Connected() ? natsConnection_GetMaxPayload(state_->nc) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool NatsPublisher::PublishAll(const std::string& subject,
                               const std::vector<Protocol::ForwardMessage>& messages,
                               std::string* why) {
  if (!Connected()) {
    *why = "not connected to NATS";
    return false;
  }
  // Shared with the pending entries: after a timeout here, a late OnAck still finds a live Batch
  // to count down.
  auto batch = std::make_shared<Batch>();
  batch->left = 0;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishWaitMs;
  for (const Protocol::ForwardMessage& m : messages) {
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, m.body.data(),
                                  static_cast<int>(m.body.size()));
    for (const auto& [name, value] : m.headers) {
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
    }
    if (s == NATS_OK) {
      // Registered before publishing, since the acknowledgement can arrive on another thread
      // before js_PublishMsgAsync returns; OnAck would then find no entry and the count would
      // never reach 0.
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->pending.emplace(msg, batch);
      ++batch->left;
    }
    // The client sets msg to null when it takes the message, so the map's key is kept separately.
    natsMsg* handed = msg;
    if (s == NATS_OK) s = js_PublishMsgAsync(state_->js, &msg, &po);
    if (s != NATS_OK) {
      // The client did not take it (msg is still ours): it is no longer awaited.
      std::lock_guard<std::mutex> lock(state_->mu);
      // A message that failed before it was registered has no entry, and then the count must stay
      // as it is.
      if (state_->pending.erase(handed) > 0) --batch->left;
      if (batch->failure.empty()) batch->failure = natsStatus_GetText(s);
      natsMsg_Destroy(msg);
      // Messages already handed over stay in flight and are still waited for below, so a false
      // result does not mean that nothing reached the stream.
      break;
    }
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // 5000 + 1000 = 6000 ms, a second beyond each message's own limit, so that the client's timeout
  // can arrive through OnAck first. With no messages the count is 0 and the wait ends at once.
  const bool done = state_->cv.wait_for(lock, std::chrono::milliseconds(kPublishWaitMs + 1000),
                                        [&] { return batch->left == 0; });
  if (!done && batch->failure.empty()) batch->failure = "no acknowledgement";
  if (batch->failure.empty()) return true;
  *why = batch->failure;
  return false;
}

}  // namespace Zelvo::Analytics::Gateway
