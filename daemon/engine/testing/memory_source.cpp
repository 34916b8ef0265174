/*
 * Carries bytes between test clients and the engine through two strings per connection, with one
 * mutex over all of them. A client and the source share a Link, and the engine's Channel is that
 * Link's address. Client calls change the Link and notify Wait, which gathers what is ready under
 * the lock and reports it to the sink after letting the lock go. In the other direction, Send and
 * Close change the Link and wake a client blocked in ReadSome.
 */
#include "daemon/engine/testing/memory_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace Zelvo::Analytics::Daemon {

namespace Wire = Zelvo::Parlen::Wire;

// One client's connection, shared by its two ends (guarded by the source's mutex).
struct MemorySource::Link {
  Peer peer;
  // Stays 0 until OnAccepted returns the engine's number for the connection.
  std::uint64_t id = 0;
  std::string toEngine;  // written by the client, not yet read (from toEngineAt on)
  std::size_t toEngineAt = 0;
  std::string toClient;       // sent by the engine, not yet read by the client
  bool clientDone = false;    // the client sends no more
  bool clientGone = false;    // ... and reads no more: hung up
  bool engineClosed = false;  // refused or closed by the engine
  // Starts true, so a newly taken link is reported readable without a call to Want.
  bool wantRead = true;
  bool wantWrite = false;
  std::condition_variable clientWake;
};

// Held by the source and by its clients, so a client that outlives the source still has a mutex to
// lock.
struct MemorySource::Shared {
  std::mutex mutex;
  std::condition_variable changed;  // for Wait()
};

struct MemorySource::Turn {
  std::vector<std::shared_ptr<Link>> accepted, refused;
  std::vector<std::pair<std::uint64_t, unsigned>> events;
  std::vector<std::uint64_t> released;
  bool woken = false;
  bool Empty() const {
    return accepted.empty() && refused.empty() && events.empty() && released.empty() && !woken;
  }
};

class MemorySource::Client : public Wire::Connection {
 public:
  Client(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link)
      : shared_(std::move(shared)), link_(std::move(link)) {}
  // Bytes already written stay in toEngine, and Gather holds back kHungUp until the engine has
  // read them.
  ~Client() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    link_->clientDone = link_->clientGone = true;
    shared_->changed.notify_all();
  }

  // Doesn't block and ignores the deadline, because toEngine has no size limit.
  Wire::IoStatus WriteAll(std::string_view data, Wire::Deadline) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (link_->clientDone) return Wire::IoStatus::kBroken;
    if (link_->engineClosed) return Wire::IoStatus::kBroken;
    link_->toEngine.append(data);
    shared_->changed.notify_all();
    return Wire::IoStatus::kOk;
  }

  Wire::IoStatus ReadSome(char* buffer, std::size_t size, std::size_t* got,
                          Wire::Deadline deadline) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The order of the checks below matters: a client that shut down gets kBroken even with
    // replies waiting, while one closed by the engine first reads what was sent and only then gets
    // kClosed.
    const auto ready = [&] {
      return !link_->toClient.empty() || link_->engineClosed || link_->clientDone;
    };
    const int ms = deadline.RemainingMs();
    // A negative remainder means no deadline.
    if (ms < 0) {
      link_->clientWake.wait(lock, ready);
    } else if (!link_->clientWake.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
      return Wire::IoStatus::kTimedOut;
    }
    if (link_->clientDone) return Wire::IoStatus::kBroken;
    if (link_->toClient.empty()) return Wire::IoStatus::kClosed;
    *got = std::min(size, link_->toClient.size());
    std::memcpy(buffer, link_->toClient.data(), *got);
    link_->toClient.erase(0, *got);
    shared_->changed.notify_all();  // room to write
    return Wire::IoStatus::kOk;
  }

  // Also wakes this client's own blocked ReadSome, which then returns kBroken. The engine can
  // still read what was written before.
  void Shutdown() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    link_->clientDone = true;
    link_->clientWake.notify_all();
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Link> link_;
};

MemorySource::MemorySource(const Options& options)
    : options_(options), shared_(std::make_shared<Shared>()) {}

// The clients keep their Links alive, so each can read what is left in toClient and then sees
// kClosed.
MemorySource::~MemorySource() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto* links : {&backlog_, &links_}) {
    for (const auto& link : *links) {
      link->engineClosed = true;
      link->clientWake.notify_all();
    }
  }
}

// Once accepting has stopped, the caller still gets a connection, but its writes return kBroken
// and its reads kClosed.
std::unique_ptr<Wire::Connection> MemorySource::Connect(pid_t pid) {
  auto link = std::make_shared<Link>();
  link->peer.pid = pid;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (accepting_) {
    backlog_.push_back(link);
  } else {
    link->engineClosed = true;
  }
  shared_->changed.notify_all();
  return std::make_unique<Client>(shared_, link);
}

bool MemorySource::Start(EventSink* sink, std::string*) {
  sink_ = sink;
  return true;
}

// The caller must hold the mutex. Wakes, releases and new clients are moved out and so delivered
// once, while events are worked out afresh from each link's state and come back every turn until
// that state changes.
bool MemorySource::Gather(Turn* turn) {
  turn->woken = woken_;
  woken_ = false;
  turn->released.swap(released_);
  if (accepting_) turn->accepted.swap(backlog_);
  for (const auto& link : links_) {
    unsigned events = 0;
    const bool pending = link->toEngineAt < link->toEngine.size();
    // The end of the client's sending counts as readable, because the engine learns of it from a
    // Read that returns kClosed.
    if (link->wantRead && (pending || link->clientDone)) events |= kReadable;
    if (link->wantWrite && link->toClient.size() < options_.clientBuffer) events |= kWritable;
    // Not masked by wantRead or wantWrite, but held back while unread bytes remain, so a last
    // request is not lost.
    if (link->clientGone && !pending) events |= kHungUp;
    if (events != 0) turn->events.emplace_back(link->id, events);
  }
  return !turn->Empty();
}

bool MemorySource::Wait(Clock::time_point until, std::string*) {
  Turn turn;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // A notification may leave nothing to deliver, for example when a client reads and the engine
    // wants no write, so the state is gathered again after each one.
    while (!Gather(&turn)) {
      if (until == Clock::time_point::max()) {
        shared_->changed.wait(lock);
      } else if (shared_->changed.wait_until(lock, until) == std::cv_status::timeout) {
        return true;
      }
    }
  }
  // The lock is released by now, since the sink may call Read, Send, Want or Close, and each of
  // them locks the same non-recursive mutex.
  if (turn.woken) sink_->OnWake();
  for (std::uint64_t id : turn.released) sink_->OnReleased(id);
  for (const auto& link : turn.accepted) {
    // The link joins links_ only after this call, so its first events come with the next Wait.
    const std::uint64_t id = sink_->OnAccepted(reinterpret_cast<Channel>(link.get()), link->peer);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (id == 0) {
      link->engineClosed = true;
      link->clientWake.notify_all();
    } else {
      link->id = id;
      links_.push_back(link);
    }
  }
  // These were gathered before the callbacks above ran, so an id may name a channel that one of
  // them has closed since.
  for (const auto& [id, events] : turn.events) sink_->OnEvent(id, events);
  return true;
}

// The flag outlasts the notification, so a wake sent while nobody waits is found by the next Wait.
// Several wakes before it become one OnWake.
void MemorySource::Wake() noexcept {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  woken_ = true;
  shared_->changed.notify_all();
}

// Clients still in the backlog are turned away, and connections already taken go on.
void MemorySource::StopAccepting() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  accepting_ = false;
  for (const auto& link : backlog_) {
    link->engineClosed = true;
    link->clientWake.notify_all();
  }
  backlog_.clear();
}

IoResult MemorySource::Read(Channel channel, char* into, std::size_t size, std::size_t* count) {
  Link* link = reinterpret_cast<Link*>(channel);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  const std::size_t left = link->toEngine.size() - link->toEngineAt;
  // kClosed comes only after the last byte. With 10 bytes waiting and a size of 4, calls give 4, 4
  // and 2, then kClosed or kWouldBlock.
  if (left == 0) return link->clientDone ? IoResult::kClosed : IoResult::kWouldBlock;
  *count = std::min(size, left);
  std::memcpy(into, link->toEngine.data() + link->toEngineAt, *count);
  link->toEngineAt += *count;
  if (link->toEngineAt == link->toEngine.size()) {
    link->toEngine.clear();
    link->toEngineAt = 0;
  }
  return IoResult::kDone;
}

IoResult MemorySource::Send(Channel channel, const char* data, std::size_t size,
                            std::size_t* count) {
  Link* link = reinterpret_cast<Link*>(channel);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (link->clientGone) return IoResult::kFailed;
  // The inner min keeps the unsigned subtraction from wrapping. With a clientBuffer of 100 and 90
  // bytes unread, a send of 30 takes 10 and leaves the caller to send the other 20.
  const std::size_t room =
      options_.clientBuffer - std::min(options_.clientBuffer, link->toClient.size());
  if (room == 0) return IoResult::kWouldBlock;
  *count = std::min(size, room);
  link->toClient.append(data, *count);
  link->clientWake.notify_all();
  return IoResult::kDone;
}

// Wakes nobody: the new wishes count from the next time Wait gathers.
void MemorySource::Want(Channel channel, bool read, bool write) {
  Link* link = reinterpret_cast<Link*>(channel);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  link->wantRead = read;
  link->wantWrite = write;
}

bool MemorySource::Close(Channel channel) {
  Link* link = reinterpret_cast<Link*>(channel);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  link->engineClosed = true;
  link->clientWake.notify_all();
  // Copied first, because the erase below may destroy the link. The channel must not be used after
  // Close.
  const std::uint64_t id = link->id;
  // (The client may be gone: this can be the link's last owner.)
  const auto it = std::find_if(links_.begin(), links_.end(),
                               [&](const std::shared_ptr<Link>& l) { return l.get() == link; });
  if (it != links_.end()) links_.erase(it);
  // True means the buffers are free at once. False means the caller must keep them until
  // OnReleased reports the id in a later Wait.
  if (!options_.releaseLater) return true;
  released_.push_back(id);
  return false;
}

}  // namespace Zelvo::Analytics::Daemon
