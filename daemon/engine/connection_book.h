// The book the engine (daemon/engine/server.cpp) keeps of its connections, with the rules of
// daemon/engine/memory_budget.h: what each connection's buffers and each request in progress
// count against the memory budget, whom to close to make room, which connections wait for
// memory and go on once it is given back, when a request is refused or has to wait, and which
// connections have been idle too long. The engine does the I/O (through its event source) and
// tells the book what it did; the book is used on the loop's thread only.
#ifndef ZELVO_DAEMON_ENGINE_CONNECTION_BOOK_H_
#define ZELVO_DAEMON_ENGINE_CONNECTION_BOOK_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/engine/memory_budget.h"
#include "daemon/engine/request_handler.h"
#include "daemon/engine/server.h"
#include "log/log.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {

// What the engine keeps of a connection.
struct BookedConnection {
  std::uint64_t key = 0;
  // The peer's process, for the loop: client is the request's while a worker or the storage
  // thread serves it.
  pid_t pid = 0;
  ClientState client;
  std::string in;   // bytes received and not yet taken as a frame
  std::string out;  // the reply frame being sent
  std::size_t outDone = 0;
  bool busy = false;          // a request of this connection is being served off the loop
  bool paused = false;        // not read until memory is given back
  std::size_t charged = 0;    // what its buffers count against the memory budget
  std::size_t nameBytes = 0;  // what the application's name it introduced itself with takes
  // JSON separators and opening brackets among the bytes of in (RequestCost).
  std::size_t tokens = 0;
  std::chrono::steady_clock::time_point lastActivity;
};

// "connection 7 (pid 1234)", for log lines.
inline std::string Describe(const BookedConnection& c) {
  return "connection " + std::to_string(c.key) + " (pid " + std::to_string(c.pid) + ")";
}

// Owner, the engine's loop, has
//   void Close(Connection* c, const char* why);  // closes c; its buffers go at once
//   void Resume(Connection* c);                   // moves c on once it may be read again
// and Connection, a BookedConnection, has
//   bool Open() const;         // connected to its client and not closed
//   std::size_t Held() const;  // what its buffers and its application's name take now
//   bool Sending() const;      // the system still sends from out
template <typename Owner, typename Connection>
class ConnectionBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Connections = std::unordered_map<std::uint64_t, std::unique_ptr<Connection>>;

  // The owner's connections and options. readChunk: the room one read takes in an input.
  ConnectionBook(Owner* owner, const Connections* connections, const ServerOptions* options,
                 std::size_t readChunk)
      : owner_(owner), connections_(connections), options_(options), readChunk_(readChunk) {}

  // --- the memory budget ------------------------------------------------------------------

  // The part of the budget that requests and reads of this size may use.
  std::size_t LimitFor(bool small) const { return Daemon::LimitFor(options_->maxMemory, small); }

  // Counts the connection's buffers as they are now.
  void Recharge(Connection* c) {
    const std::size_t now = c->Held();
    used_ = used_ - c->charged + now;
    c->charged = now;
  }

  // Drops what a connection keeps beyond a small buffer once it is done with it.
  void Trim(Connection* c) {
    if (c->in.empty() && c->in.capacity() > kKeptBuffer) std::string().swap(c->in);
    if (c->out.empty() && !c->Sending() && c->out.capacity() > kKeptBuffer) {
      std::string().swap(c->out);
    }
    Recharge(c);
  }

  // The connection is freed: what it was still charged is given back.
  void Forget(Connection* c) {
    used_ -= c->charged;
    c->charged = 0;
  }

  // Makes room for bytes more within the budget, closing the connections that hold the most
  // (other than c; none whose request is being served, none that holds little) until they
  // fit. False, closing nobody, when they would not fit even then.
  bool MakeRoom(Connection* c, std::size_t bytes, bool small) {
    const std::size_t limit = LimitFor(small);
    if (used_ + bytes <= limit) return true;
    std::vector<BudgetHolder> holders;
    for (const auto& [key, other] : *connections_) {
      if (other.get() == c || other->busy || !other->Open()) continue;
      holders.push_back(BudgetHolder{key, other->charged});
    }
    std::vector<BudgetHolder> chosen;
    if (!ChooseEvictions(used_, bytes, limit, std::move(holders), &chosen)) return false;
    for (const BudgetHolder& holder : chosen) {
      Connection* biggest = connections_->at(holder.key).get();
      {
        LogPeerScope scope(biggest->pid);
        LogWarning("memory budget of " + MiB(options_->maxMemory) + " reached (" + MiB(used_) +
                   " in use): closing " + Describe(*biggest) + ", which holds " +
                   MiB(biggest->charged));
      }
      owner_->Close(biggest, "memory budget");
    }
    return used_ + bytes <= limit;
  }

  // Stops reading c until memory is given back.
  void Pause(Connection* c) {
    if (c->paused) return;
    c->paused = true;
    paused_.push_back(c->key);
  }

  // After memory was given back: the connections that waited for it go on.
  void ResumePaused() {
    if (paused_.empty() || used_ + readChunk_ > options_->maxMemory) return;
    // (Each connection checks its own room again; a large one may pause once more.)
    std::vector<std::uint64_t> keys;
    keys.swap(paused_);
    for (std::uint64_t key : keys) {
      auto it = connections_->find(key);
      if (it == connections_->end() || !it->second->Open()) continue;
      Connection* c = it->second.get();
      c->paused = false;
      owner_->Resume(c);
    }
  }

  // Makes room in c's input for one more read, if it has none left: the buffer grows by
  // doubling, but never past the frame whose header has arrived, so that a whole frame costs
  // no more than its size. False, with c paused, when the budget has no room for it yet.
  // spare, when given, is an empty buffer kept from an earlier large request: one that holds
  // the whole of a large frame is taken in place of growing c's input (and spare is left
  // empty without memory).
  bool RoomToRead(Connection* c, std::string* spare = nullptr) {
    const std::size_t have = c->in.size();
    if (c->in.capacity() - have >= readChunk_) return true;
    std::size_t want = std::max(have + readChunk_, c->in.capacity() * 2);
    if (have >= Parlen::Wire::kFrameHeaderSize) {
      const std::size_t frame =
          Parlen::Wire::kFrameHeaderSize + Parlen::Wire::GetUint32(c->in.data());
      if (frame > have) want = std::min(want, std::max(frame, have + readChunk_));
      if (spare != nullptr && frame > kSmallRequest && frame > have && spare->capacity() >= frame &&
          spare->capacity() > c->in.capacity()) {
        if (!MakeRoom(c, spare->capacity() - c->in.capacity(), false)) {
          Pause(c);
          return false;
        }
        spare->assign(c->in);
        c->in.swap(*spare);
        std::string().swap(*spare);
        Recharge(c);
        return true;
      }
    }
    if (!MakeRoom(c, want - c->in.capacity(), want <= kSmallRequest + readChunk_)) {
      Pause(c);
      return false;
    }
    c->in.reserve(want);
    Recharge(c);
    return true;
  }

  // Takes note of the bytes read into c's input after its first have. Bytes alone do not
  // count as activity: a client that trickles a request one byte at a time must still finish
  // it within the idle timeout. A frame longer than the protocol allows, or than the budget
  // could ever hold, is refused as soon as its header shows, before its body is taken: false,
  // with c closed.
  bool Received(Connection* c, std::size_t have) {
    c->tokens += CountTokens(std::string_view(c->in).substr(have));
    if (c->in.size() < Parlen::Wire::kFrameHeaderSize) return true;
    const std::uint32_t length = Parlen::Wire::GetUint32(c->in.data());
    if (length > Parlen::Wire::kMaxFrameBody) {
      LogPeerScope scope(c->pid);
      LogWarning(Describe(*c) + " sent a frame longer than the protocol allows");
      owner_->Close(c, "oversized frame");
      return false;
    }
    if (length > LimitFor(false)) {
      LogPeerScope scope(c->pid);
      LogWarning(Describe(*c) + " sent a frame of " + MiB(length) +
                 ", more than the memory budget of " + MiB(options_->maxMemory) + " can hold");
      owner_->Close(c, "frame beyond the memory budget");
      return false;
    }
    return true;
  }

  // --- requests ---------------------------------------------------------------------------

  enum class Admission {
    kServe,    // counted at *cost once it goes to be served (Started)
    kRefused,  // it alone would take more than the budget (said in the log): answer so
    kWait,     // no room can be made for it yet: c is paused
  };

  // Whether the request whose command of commandBytes bytes has arrived in c's input (with
  // its c->tokens) can be served now; small: its frame is at most kSmallRequest.
  Admission Admit(Connection* c, std::size_t commandBytes, bool small, std::size_t* cost) {
    *cost = RequestCost(commandBytes, c->tokens);
    if (*cost > LimitFor(small)) {
      LogPeerScope scope(c->pid);
      LogWarning(Describe(*c) + ": a request of " + MiB(commandBytes) + " would take about " +
                 MiB(*cost) + ", more than the memory budget of " + MiB(options_->maxMemory));
      return Admission::kRefused;
    }
    if (!MakeRoom(c, *cost, small)) {
      Pause(c);
      return Admission::kWait;
    }
    return Admission::kServe;
  }

  // A request admitted at cost goes to be served off the loop; Finished when it comes back.
  void Started(std::size_t cost) {
    used_ += cost;
    ++inFlight_;
  }
  void Finished(std::size_t cost) {
    used_ -= cost;
    --inFlight_;
  }
  std::size_t InFlight() const { return inFlight_; }

  // c, still open, has its request back: the name it may have introduced itself with counts
  // from now on, and its idle time starts again.
  void Served(Connection* c) {
    c->nameBytes = c->client.appName.capacity() * sizeof(wchar_t);
    Recharge(c);
    c->lastActivity = Clock::now();
    Watch(c);
  }

  // Whether every request has come back and every open connection has its reply sent.
  bool Drained() const {
    if (inFlight_ > 0) return false;
    for (const auto& [key, c] : *connections_) {
      if (c->Open() && !c->out.empty()) return false;
    }
    return true;
  }

  // --- the idle timeout -------------------------------------------------------------------

  // c (its lastActivity) is to be closed once it has been idle for the timeout.
  void Watch(const Connection* c) {
    nextIdleCheck_ = std::min(nextIdleCheck_, c->lastActivity + options_->idleTimeout);
  }

  // When CheckIdle next has work (Clock::time_point::max() for never).
  Clock::time_point NextIdleCheck() const { return nextIdleCheck_; }

  // Closes the connections that have been idle for the timeout (none whose request is being
  // served).
  void CheckIdle(Clock::time_point now) {
    if (now < nextIdleCheck_) return;
    nextIdleCheck_ = Clock::time_point::max();
    std::vector<Connection*> expired;
    for (const auto& [key, c] : *connections_) {
      if (!c->Open() || c->busy) continue;
      const auto deadline = c->lastActivity + options_->idleTimeout;
      if (deadline <= now) {
        expired.push_back(c.get());
      } else {
        nextIdleCheck_ = std::min(nextIdleCheck_, deadline);
      }
    }
    for (Connection* c : expired) owner_->Close(c, "idle");
  }

 private:
  Owner* owner_;
  const Connections* connections_;
  const ServerOptions* options_;
  std::size_t readChunk_;
  std::size_t used_ = 0;  // the connections' buffers and the costs of the requests in progress
  std::size_t inFlight_ = 0;
  std::vector<std::uint64_t> paused_;  // keys of the connections waiting for memory
  Clock::time_point nextIdleCheck_ = Clock::time_point::max();
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_CONNECTION_BOOK_H_
