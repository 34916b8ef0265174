#include "daemon/engine/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/engine/connection_book.h"
#include "daemon/engine/memory_budget.h"
#include "log/log.h"
#include "rpc/wire.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using Clock = std::chrono::steady_clock;

// How much one connection may read per turn of the loop, so that a fast sender of a large
// batch does not starve the others.
constexpr std::size_t kReadPerTurn = 1 << 20;
// How much all connections together may read per turn (each may always read one chunk), so
// that a turn stays short, and small requests are answered soon, however many large ones are
// arriving.
constexpr std::size_t kReadPerLoopTurn = 4 << 20;
// (Requests up to kSmallRequest go to the small requests' worker; the budget's rules are
// in daemon/engine/memory_budget.h.)
// On Stop(), how long requests in progress and unsent replies may still take.
constexpr auto kDrainTime = std::chrono::seconds(10);

// A client of the event source (busy: a request of it is with a worker or the storage
// thread).
struct Connection : BookedConnection {
  Channel channel = 0;
  bool open = false;            // its channel is open
  bool released = true;         // the source is done with its buffers
  bool wantRead = true;         // what the source was last told to watch for
  bool wantWrite = false;       // (a new channel is watched for reading)
  std::size_t sourceBytes = 0;  // what the source holds for it (EventSource::BufferBytes)

  // What ConnectionBook asks of a connection.
  bool Open() const { return open; }
  std::size_t Held() const { return in.capacity() + out.capacity() + nameBytes + sourceBytes; }
  bool Sending() const { return !released; }
};

struct Job {
  std::uint64_t key;
  ClientState* client;
  // The request's frame as received, and where its command is in it (UTF-8). The frame is
  // the connection's whole input buffer, taken over without a copy.
  std::string frame;
  std::size_t commandAt = 0;
  std::size_t commandSize = 0;
  std::wstring command;  // decoded by the worker
  Reply reply;
  std::size_t cost = 0;  // counted against the memory budget while the job lives
  bool failed = false;   // out of memory while serving it: the connection is closed
};

// The queue and the thread of one kind of worker.
struct Lane {
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> jobs;
  std::thread thread;
};

}  // namespace

struct Server::State : EventSink {
  std::unique_ptr<EventSource> source;
  RequestHandler* handler = nullptr;
  ServerOptions options;
  std::size_t readChunk = 0;

  bool stopping = false;
  Clock::time_point drainDeadline{};
  std::atomic<bool> stopRequested{false};

  std::uint64_t nextKey = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::size_t open = 0;  // connections whose channel is open
  // Open connections per peer process.
  std::unordered_map<pid_t, std::size_t> perProcess;
  // The memory budget and the idle timeout of the connections (loop thread only).
  using Book = ConnectionBook<State, Connection>;
  Book book;
  std::size_t turnRead = 0;  // bytes read in this turn of the loop
  // Connections done with during this turn of the loop, freed at its end, so that code
  // further up the stack may still look at them.
  std::vector<std::uint64_t> done;

  // The workers' and the storage thread's queues.
  std::mutex mutex;
  Lane small, large;
  bool workersStop = false;
  std::condition_variable wakeStorage;
  std::deque<std::unique_ptr<Job>> pending;
  std::vector<std::unique_ptr<Job>> finished;
  bool storageStop = false;
  std::thread storageThread;
  // The decoded text of a recent request the storage thread served, emptied, for the next
  // large one to decode into (guarded by mutex; at most KeptForReuse bytes, given back when
  // the storage thread goes idle).
  std::wstring keptText;
  // The buffer a recent large request arrived in, emptied, for the next large one to be read
  // into (the loop's own; at most KeptForReuse bytes). dropKeptFrame (under mutex): the
  // storage thread went idle, and the loop is to give it back.
  std::string keptFrame;
  bool dropKeptFrame = false;

  State(std::unique_ptr<EventSource> s, RequestHandler* h, const ServerOptions& o)
      : source(std::move(s)),
        handler(h),
        options(o),
        readChunk(source->ReadChunk()),
        book(this, &connections, &options, readChunk) {
    if (options.maxGroup == 0) options.maxGroup = 1;
  }

  // Keeps the memory of buffer in kept, emptied, for the next large request when it is larger
  // than what is kept and within the bound; gives the rest back. The decoded text is kept
  // under mutex, the frame on the loop.
  template <typename Buffer>
  void KeepForReuse(Buffer* buffer, Buffer* kept) {
    if (buffer->capacity() > kept->capacity() &&
        buffer->capacity() * sizeof(typename Buffer::value_type) <=
            KeptForReuse(options.maxMemory)) {
      buffer->clear();
      kept->swap(*buffer);
    }
    Buffer().swap(*buffer);
  }

  // Tells the source what c waits for now.
  void UpdateInterest(Connection* c) {
    const bool write = !c->busy && c->outDone < c->out.size();
    const bool read = !c->busy && !write && !c->paused;
    if (read == c->wantRead && write == c->wantWrite) return;
    c->wantRead = read;
    c->wantWrite = write;
    source->Want(c->channel, read, write);
  }

  // --- connections ----------------------------------------------------------------------

  void Close(Connection* c, const char* why) {
    if (LogEnabled(LogLevel::kDebug)) {
      LogPeerScope scope(c->pid);
      LogDebug(Describe(*c) + " closed: " + why);
    }
    if (c->open) {
      c->open = false;
      c->released = source->Close(c->channel);
      ReleaseSlot(c->pid);
    }
    // Its buffers go at once (but one the source may still send from): closing is how memory
    // is made.
    std::string().swap(c->in);
    if (c->released) std::string().swap(c->out);
    c->outDone = 0;
    c->nameBytes = 0;  // freed with the connection, at the latest when its request is done
    c->sourceBytes = 0;
    book.Recharge(c);
    if (!c->busy && c->released) done.push_back(c->key);
  }

  // EventSink: the source is done with the buffers of a closed connection.
  void OnReleased(std::uint64_t key) override {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    Connection* c = it->second.get();
    c->released = true;
    std::string().swap(c->out);
    book.Recharge(c);
    if (!c->busy) done.push_back(key);
  }

  // Frees the connections done with in this turn.
  void FreeDone() {
    for (std::uint64_t key : done) {
      auto it = connections.find(key);
      if (it == connections.end() || it->second->open) continue;
      book.Forget(it->second.get());
      connections.erase(it);
    }
    done.clear();
  }

  // ConnectionBook: a connection that waited for memory goes on; running out of memory on
  // the way closes that one, as in OnEvent.
  void Resume(Connection* c) noexcept {
    try {
      Pump(c);
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  // When the table is full: closes, for a client of pid (which holds held connections), the
  // longest-idle connection of the process holding the most, if that is more than the client
  // would hold with it; none whose request is being served or whose reply is being sent.
  // False when there is none to close.
  bool FreeSlotFor(pid_t pid, std::size_t held) {
    // The processes holding more than the client would, the most first (a refusal looks at
    // them alone).
    std::vector<std::pair<std::size_t, pid_t>> holders;
    for (const auto& [holder, holds] : perProcess) {
      if (holder != pid && holds > held + 1) holders.emplace_back(holds, holder);
    }
    std::sort(holders.begin(), holders.end(), std::greater<>());
    for (const auto& [holds, holder] : holders) {
      Connection* chosen = LongestIdleOf(holder);
      if (chosen == nullptr) continue;  // each of its connections has a request in progress
      {
        LogPeerScope scope(holder);
        LogWarning("all " + std::to_string(options.maxConnections) +
                   " connections taken: closing " + Describe(*chosen) +
                   ", the longest idle of the " + std::to_string(holds) +
                   " of its process, for a client of pid " + std::to_string(pid));
      }
      Close(chosen, "slot given to another process");
      return true;
    }
    return false;
  }

  // The open connection of pid idle the longest, but for those with a request in progress.
  Connection* LongestIdleOf(pid_t pid) const {
    Connection* chosen = nullptr;
    for (const auto& [key, c] : connections) {
      if (c->pid != pid || !c->open || c->busy || !c->out.empty()) continue;
      if (chosen == nullptr || c->lastActivity < chosen->lastActivity) chosen = c.get();
    }
    return chosen;
  }

  void ReleaseSlot(pid_t pid) {
    --open;
    auto slot = perProcess.find(pid);
    if (slot != perProcess.end() && --slot->second == 0) perProcess.erase(slot);
  }

  // Whether a client of pid may have a slot (taking it, if so).
  bool TakeSlot(pid_t pid) {
    auto slot = perProcess.find(pid);
    const std::size_t held = slot == perProcess.end() ? 0 : slot->second;
    if (held >= options.maxConnectionsPerProcess) {
      LogPeerScope scope(pid);
      LogWarning("refused a client (pid " + std::to_string(pid) + "): that process holds its " +
                 std::to_string(held) + " connections already");
      return false;
    }
    if (open >= options.maxConnections && !FreeSlotFor(pid, held)) {
      LogPeerScope scope(pid);
      LogWarning("refused a client (pid " + std::to_string(pid) + "): already " +
                 std::to_string(open) + " connections");
      return false;
    }
    ++perProcess[pid];  // (the last that may throw)
    ++open;
    return true;
  }

  // EventSink: a new client.
  std::uint64_t OnAccepted(Channel channel, const Peer& peer) override {
    if (stopping) return 0;
    std::unique_ptr<Connection> owned;
    try {
      owned = std::make_unique<Connection>();
      if (!TakeSlot(peer.pid)) return 0;
    } catch (const std::bad_alloc&) {
      return 0;  // (TakeSlot takes the slot last)
    }
    Connection* c = owned.get();
    c->key = nextKey++;
    c->channel = channel;
    c->open = true;
    c->pid = peer.pid;
    c->client.peer = peer;
    c->lastActivity = Clock::now();
    c->sourceBytes = source->BufferBytes();
    try {
      connections.emplace(c->key, std::move(owned));
    } catch (const std::bad_alloc&) {
      ReleaseSlot(peer.pid);
      return 0;
    }
    book.Recharge(c);
    book.Watch(c);
    try {
      LogDebug("connection " + std::to_string(c->key) + " from pid " + std::to_string(peer.pid));
    } catch (const std::bad_alloc&) {
      // The line is lost; the connection is served all the same.
    }
    return c->key;
  }

  // Reads what is there, as far as the memory budget allows; false when the connection was
  // closed.
  bool ReadFrom(Connection* c) {
    std::size_t total = 0;
    while (total < kReadPerTurn && !c->paused && (total == 0 || turnRead < kReadPerLoopTurn)) {
      if (!book.RoomToRead(c, &keptFrame)) break;  // c waits for memory
      const std::size_t have = c->in.size();
      c->in.resize(have + readChunk);
      std::size_t n = 0;
      const IoResult result = source->Read(c->channel, c->in.data() + have, readChunk, &n);
      c->in.resize(have + (result == IoResult::kDone ? n : 0));
      if (result == IoResult::kDone) {
        total += n;
        turnRead += n;
        if (!book.Received(c, have)) return false;
        // A whole frame is there: no need to read on before it has been served.
        if (c->in.size() >= Wire::kFrameHeaderSize &&
            c->in.size() - Wire::kFrameHeaderSize >= Wire::GetUint32(c->in.data())) {
          break;
        }
        continue;
      }
      if (result == IoResult::kWouldBlock) break;
      if (result == IoResult::kClosed) {
        Close(c, c->in.empty() ? "closed by the client" : "closed by the client mid-frame");
      } else {
        Close(c, "read error");
      }
      return false;
    }
    return true;
  }

  // Sends what is left of the reply; false when the connection was closed.
  bool WriteTo(Connection* c) {
    while (c->outDone < c->out.size()) {
      std::size_t n = 0;
      const IoResult result =
          source->Send(c->channel, c->out.data() + c->outDone, c->out.size() - c->outDone, &n);
      if (result == IoResult::kDone) {
        c->outDone += n;
        c->lastActivity = Clock::now();
        continue;
      }
      if (result == IoResult::kWouldBlock) return true;
      Close(c, "write error");
      return false;
    }
    c->out.clear();
    c->outDone = 0;
    book.Trim(c);
    return true;
  }

  // Puts the reply frame in the connection's output and sends what the source takes; false
  // when the connection was closed.
  bool SendReply(Connection* c, const Reply& reply) {
    const bool encoded = Wire::EncodeReplyFrame(reply.status, reply.text, &c->out);
    book.Recharge(c);
    if (!encoded) {
      // Only a reply of more than 64 MiB could fail; none of ours is that long.
      LogError("a reply too long to send; " + Describe(*c) + " closed");
      Close(c, "reply too long");
      return false;
    }
    c->outDone = 0;
    return WriteTo(c);
  }

  // Takes the first frame (of frameSize bytes) out of the connection's input: the whole
  // buffer, without copying it, when the frame is all there is (as it is unless the client
  // sends ahead); what follows it stays.
  std::string TakeFrame(Connection* c, std::size_t frameSize) {
    std::string frame;
    if (c->in.size() == frameSize) {
      frame.swap(c->in);
      c->tokens = 0;
    } else {
      frame.assign(c->in, 0, frameSize);
      c->in.erase(0, frameSize);
      c->tokens = CountTokens(c->in);
    }
    book.Trim(c);
    return frame;
  }

  // Hands the request of the frame at the start of c's input to a worker.
  void StartJob(Connection* c, const Wire::RequestView& request, std::size_t frameSize,
                std::size_t cost) {
    auto job = std::make_unique<Job>();
    job->key = c->key;
    job->client = &c->client;
    job->commandAt = static_cast<std::size_t>(request.command.data() - c->in.data());
    job->commandSize = request.command.size();
    job->frame = TakeFrame(c, frameSize);
    job->cost = cost;
    book.Started(job->cost);
    c->lastActivity = Clock::now();
    c->busy = true;
    Lane& lane = job->commandSize <= kSmallRequest ? small : large;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lane.jobs.push_back(std::move(job));
    }
    lane.wake.notify_one();
  }

  // Moves the connection on as far as it can go: takes the next whole request that has
  // arrived and hands it to a worker, until it waits for the client, for the source, for a
  // worker or for memory. Then sets what to wait for.
  void Pump(Connection* c) {
    while (c->open && !c->busy && !c->paused && c->out.empty() && !stopping &&
           c->in.size() >= Wire::kFrameHeaderSize) {
      const std::uint32_t length = Wire::GetUint32(c->in.data());
      if (c->in.size() - Wire::kFrameHeaderSize < length) break;
      Wire::RequestView request;
      const std::string_view body(c->in.data() + Wire::kFrameHeaderSize, length);
      if (!Wire::DecodeRequest(body, &request)) {
        LogWarning(Describe(*c) + " sent a malformed request");
        Close(c, "malformed request");
        return;
      }
      const std::size_t frameSize = Wire::kFrameHeaderSize + length;
      std::size_t cost = 0;
      const auto admission = book.Admit(c, request.command.size(), length <= kSmallRequest, &cost);
      if (admission == Book::Admission::kWait) break;
      if (admission == Book::Admission::kServe) {
        StartJob(c, request, frameSize, cost);
        continue;
      }
      TakeFrame(c, frameSize);
      c->lastActivity = Clock::now();
      if (!SendReply(c, handler->RejectionReply(RequestHandler::Rejection::kOverBudget))) return;
    }
    if (c->open) UpdateInterest(c);
  }

  void OutOfMemory(Connection* c) noexcept {
    try {
      LogPeerScope scope(c->pid);
      LogWarning("out of memory while serving " + Describe(*c) + "; it is closed");
    } catch (...) {
      // Not even the line fits; the connection goes all the same.
    }
    Close(c, "out of memory");
  }

  // EventSink: one connection's event; running out of memory on the way closes that one.
  void OnEvent(std::uint64_t key, unsigned events) override {
    auto it = connections.find(key);
    if (it == connections.end() || !it->second->open) return;
    Connection* c = it->second.get();
    try {
      LogPeerScope scope(c->pid);
      if ((events & kWritable) && !WriteTo(c)) return;
      if ((events & kReadable) && !c->busy && !c->paused && !ReadFrom(c)) return;
      if (events & kHungUp) {
        Close(c, "hang-up");
        return;
      }
      Pump(c);
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  // A finished job's reply goes to its connection, if that is still open.
  void Deliver(std::unique_ptr<Job> job) {
    auto it = connections.find(job->key);
    if (it == connections.end()) return;
    Connection* c = it->second.get();
    c->busy = false;
    if (!c->open) {
      if (c->released) done.push_back(c->key);
      return;
    }
    book.Served(c);
    try {
      LogPeerScope scope(c->pid);
      if (job->failed) {
        OutOfMemory(c);
        return;
      }
      const Reply reply = std::move(job->reply);
      job.reset();  // its command and text go before the reply frame is made
      if (SendReply(c, reply)) Pump(c);
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  // EventSink: jobs finished, or Stop() was called.
  void OnWake() override {
    std::vector<std::unique_ptr<Job>> jobs;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.swap(finished);
      std::swap(drop, dropKeptFrame);
    }
    if (drop) std::string().swap(keptFrame);
    for (auto& job : jobs) {
      // (A small request's frame goes with its job.)
      if (job->frame.capacity() > kSmallRequest) KeepForReuse(&job->frame, &keptFrame);
      book.Finished(job->cost);
      Deliver(std::move(job));
    }
    book.ResumePaused();
  }

  Clock::time_point WaitUntil() const {
    Clock::time_point next = book.NextIdleCheck();
    if (stopping) next = std::min(next, drainDeadline);
    return next;
  }

  // A worker: decodes each request and answers it, or passes it on to the storage thread.
  void WorkerLoop(Lane* lane) {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        lane->wake.wait(lock, [&] { return workersStop || !lane->jobs.empty(); });
        if (lane->jobs.empty()) return;  // stopping, and nothing left
        job = std::move(lane->jobs.front());
        lane->jobs.pop_front();
        if (lane == &large) job->command.swap(keptText);
      }
      const bool toStorage = Work(job.get());
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (toStorage) {
          pending.push_back(std::move(job));
        } else {
          finished.push_back(std::move(job));
        }
      }
      if (toStorage) {
        wakeStorage.notify_one();
      } else {
        source->Wake();
      }
    }
  }

  // Decodes the job's command and answers it; true when it is for the storage thread.
  bool Work(Job* job) {
    LogPeerScope scope(job->client->peer.pid);
    bool toStorage = false;
    try {
      // Strictly: two different byte strings must never become one name.
      const std::string_view command =
          std::string_view(job->frame).substr(job->commandAt, job->commandSize);
      if (!Zelvo::Text::DecodeUtf8(command, &job->command)) {
        job->reply = handler->RejectionReply(RequestHandler::Rejection::kInvalidText);
      } else if (handler->NeedsStorage(*job->client, job->command)) {
        toStorage = true;
      } else {
        job->reply = handler->Handle(job->client, job->command);
      }
    } catch (const std::bad_alloc&) {
      job->failed = true;
    }
    // The storage thread still needs the bytes as they arrived (HandleReceived).
    if (!toStorage) {
      std::string().swap(job->frame);
      std::wstring().swap(job->command);
    }
    return toStorage;
  }

  // The storage thread's next group; empty once it is to stop. idle: whether to give up
  // waiting after RequestHandler::kIdleAfter (then *timedOut).
  std::vector<std::unique_ptr<Job>> NextGroup(bool idle, bool* timedOut) {
    std::vector<std::unique_ptr<Job>> group;
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return storageStop || !pending.empty(); };
    *timedOut = false;
    if (!idle) {
      wakeStorage.wait(lock, ready);
    } else if (!wakeStorage.wait_for(lock, RequestHandler::kIdleAfter, ready)) {
      std::wstring().swap(keptText);
      dropKeptFrame = true;
      *timedOut = true;
      return group;
    }
    while (!pending.empty() && group.size() < options.maxGroup) {
      group.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    return group;
  }

  // Serves one group with one commit.
  void Store(std::vector<std::unique_ptr<Job>>* group) {
    handler->BeginGroup();
    for (auto& job : *group) {
      LogPeerScope scope(job->client->peer.pid);
      job->reply = handler->HandleReceived(
          job->client, job->command,
          std::string_view(job->frame).substr(job->commandAt, job->commandSize));
      // A frame the loop may keep for the next large request goes back to it with the job.
      if (job->frame.capacity() > KeptForReuse(options.maxMemory)) std::string().swap(job->frame);
    }
    if (!handler->EndGroup()) {
      for (auto& job : *group) {
        if (job->reply.status == 0) job->reply = handler->GroupFailedReply();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& job : *group) {
        KeepForReuse(&job->command, &keptText);
        finished.push_back(std::move(job));
      }
    }
    source->Wake();
    handler->AfterGroup();
  }

  // The storage thread.
  void StorageLoop() {
    // Whether commands were served since the handler's last successful Idle().
    bool served = false;
    for (;;) {
      bool timedOut = false;
      std::vector<std::unique_ptr<Job>> group = NextGroup(served, &timedOut);
      if (timedOut) {
        source->Wake();
        served = !handler->Idle();
        continue;
      }
      if (group.empty()) return;  // stopping, and nothing left
      served = true;
      Store(&group);
    }
  }

  // The workers first: what they pass on still reaches the storage thread.
  void StopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      workersStop = true;
    }
    for (Lane* lane : {&small, &large}) {
      lane->wake.notify_all();
      if (lane->thread.joinable()) lane->thread.join();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      storageStop = true;
    }
    wakeStorage.notify_all();
    if (storageThread.joinable()) storageThread.join();
  }

  // Once Stop() was called: no new clients, and a deadline for those in progress.
  void BeginStopWhenAsked(Clock::time_point now) {
    if (stopping || !stopRequested.load()) return;
    stopping = true;
    source->StopAccepting();
    drainDeadline = now + kDrainTime;
    LogInfo("stopping: " + std::to_string(open) + " connection(s) open, " +
            std::to_string(book.InFlight()) + " request(s) in progress");
  }

  // Serves until stopped and drained; false on an error of the source itself.
  bool Loop(std::string* error) {
    for (;;) {
      const auto now = Clock::now();
      BeginStopWhenAsked(now);
      if (stopping && (book.Drained() || now >= drainDeadline)) return true;
      turnRead = 0;
      if (!source->Wait(WaitUntil(), error)) return false;
      book.CheckIdle(Clock::now());
      FreeDone();
      book.ResumePaused();
    }
  }

  // Stops the workers and the storage thread and closes every connection; those whose
  // buffers the system never gave back are left allocated.
  void Finish() {
    StopThreads();
    for (auto& [key, c] : connections) {
      c->busy = false;
      if (c->open) Close(c.get(), "service stopping");
    }
    done.clear();
    if (!source->Finish()) {
      for (auto& [key, c] : connections) {
        if (!c->released) c.release();
      }
    }
    connections.clear();
  }
};

Server::Server(std::unique_ptr<EventSource> source, RequestHandler* handler,
               const ServerOptions& options)
    : state_(std::make_unique<State>(std::move(source), handler, options)) {}

Server::~Server() {
  state_->StopThreads();
  if (!state_->connections.empty()) state_->Finish();
}

void Server::Stop() noexcept {
  // Only a wake of the source: safe in a signal handler. The loop reads the flag.
  state_->stopRequested.store(true);
  state_->source->Wake();
}

bool Server::Run(std::string* error) {
  State& s = *state_;
  if (!s.source->Start(&s, error)) return false;
  s.storageThread = std::thread([&s] { s.StorageLoop(); });
  s.small.thread = std::thread([&s] { s.WorkerLoop(&s.small); });
  s.large.thread = std::thread([&s] { s.WorkerLoop(&s.large); });
  const bool ok = s.Loop(error);
  s.Finish();
  return ok;
}

}  // namespace Zelvo::Analytics::Daemon
