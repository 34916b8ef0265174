#include "daemon/server.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/connection_book.h"
#include "daemon/log.h"
#include "daemon/memory_budget.h"
#include "rpc/system_error.h"
#include "rpc/wire.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using Clock = std::chrono::steady_clock;

// epoll data of the two descriptors that are no connection.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kFirstConnectionKey = 2;

// How much one connection may read per turn of the loop, so that a fast sender of a large
// batch does not starve the others.
constexpr std::size_t kReadPerTurn = 1 << 20;
// How much all connections together may read per turn (each may always read one chunk), so
// that a turn stays short, and small requests are answered soon, however many large ones are
// arriving.
constexpr std::size_t kReadPerLoopTurn = 4 << 20;
// One read's worth of room in a connection's input.
constexpr std::size_t kReadChunk = 64 * 1024;
// (Requests up to kSmallRequest go to the small requests' worker; the budget's rules are
// in daemon/memory_budget.h.)
// After running out of descriptors, how long to leave new clients in the backlog.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// On Stop(), how long requests in progress and unsent replies may still take.
constexpr auto kDrainTime = std::chrono::seconds(10);

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A client of the socket (busy: a request of it is with a worker or the storage thread).
struct Connection : BookedConnection {
  int fd = -1;
  bool gone = false;  // closed while busy: dropped when the request comes back
  std::uint32_t interest = 0;

  // What ConnectionBook asks of a connection.
  bool Open() const { return fd >= 0; }
  std::size_t Held() const { return in.capacity() + out.capacity() + nameBytes; }
  bool Sending() const { return false; }  // send() takes its bytes at once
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

struct Server::State {
  int listenFd = -1;
  RequestHandler* handler = nullptr;
  ServerOptions options;

  int epollFd = -1;
  int wakeFd = -1;  // Stop() and finished jobs
  bool stopping = false;
  bool listening = false;
  Clock::time_point resumeAccept{};
  Clock::time_point drainDeadline{};

  std::atomic<bool> stopRequested{false};

  std::uint64_t nextKey = kFirstConnectionKey;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  // Open connections per peer process.
  std::unordered_map<pid_t, std::size_t> perProcess;
  // The memory budget and the idle timeout of the connections (network thread only).
  using Book = ConnectionBook<State, Connection>;
  Book book{this, &connections, &options, kReadChunk};
  std::size_t turnRead = 0;  // bytes read in this turn of the loop
  // Connections closed during this turn of the loop, freed at its end, so that code further
  // up the stack may still look at them.
  std::vector<std::unique_ptr<Connection>> closed;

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

  void Poke() noexcept {
    const std::uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // --- epoll interest -------------------------------------------------------------------

  void SetInterest(Connection* c, std::uint32_t events) {
    if (c->interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c->key;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev);
    c->interest = events;
  }

  void UpdateInterest(Connection* c) {
    if (c->busy) {
      SetInterest(c, 0);  // hang-ups and errors are reported regardless
    } else if (c->outDone < c->out.size()) {
      SetInterest(c, EPOLLOUT);
    } else if (c->paused) {
      SetInterest(c, 0);
    } else {
      SetInterest(c, EPOLLIN | EPOLLRDHUP);
    }
  }

  void StartListening() {
    if (listening || stopping || listenFd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev) == 0) listening = true;
  }

  void StopListening() {
    if (!listening) return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
    listening = false;
  }

  // --- connections ----------------------------------------------------------------------

  void Close(Connection* c, const char* why) {
    if (LogEnabled(LogLevel::kDebug)) {
      LogPeerScope scope(c->client.peer.pid);
      LogDebug("connection " + std::to_string(c->key) + " (pid " +
               std::to_string(c->client.peer.pid) + ") closed: " + why);
    }
    if (c->fd >= 0) {
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
      CloseFd(c->fd);
      c->fd = -1;
      auto slot = perProcess.find(c->client.peer.pid);
      if (slot != perProcess.end() && --slot->second == 0) perProcess.erase(slot);
    }
    // Its buffers go at once: closing is how memory is made.
    std::string().swap(c->in);
    std::string().swap(c->out);
    c->outDone = 0;
    c->nameBytes = 0;  // freed with the connection, at the latest when its request is done
    book.Recharge(c);
    if (c->busy) {
      c->gone = true;  // the storage thread still holds c->client
      return;
    }
    auto it = connections.find(c->key);
    if (it != connections.end()) {
      closed.push_back(std::move(it->second));
      connections.erase(it);
    }
  }

  // ConnectionBook: a connection that waited for memory goes on; running out of memory on
  // the way closes that one, as in OnConnectionEvent.
  void Resume(Connection* c) noexcept {
    try {
      Pump(c);
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  void AcceptClients() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          LogWarning(Parlen::Wire::SystemErrorText("cannot accept more clients for now", errno));
          StopListening();
          resumeAccept = Clock::now() + kAcceptPause;
        }
        return;  // EAGAIN, or an error to try again on the next readiness
      }
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        LogWarning(Parlen::Wire::SystemErrorText(
            "refused a client whose credentials cannot be read", errno));
        CloseFd(fd);
        continue;
      }
      // Only this user's applications and the system's may talk to a user's service.
      if (cred.uid != ::geteuid() && cred.uid != 0) {
        LogWarning("refused a client of uid " + std::to_string(cred.uid) + " (pid " +
                   std::to_string(cred.pid) + ")");
        CloseFd(fd);
        continue;
      }
      if (connections.size() >= options.maxConnections) {
        LogPeerScope scope(cred.pid);
        LogWarning("refused a client (pid " + std::to_string(cred.pid) + "): already " +
                   std::to_string(connections.size()) + " connections");
        CloseFd(fd);
        continue;
      }
      std::size_t& slots = perProcess[cred.pid];
      if (slots >= options.maxConnectionsPerProcess) {
        LogPeerScope scope(cred.pid);
        LogWarning("refused a client (pid " + std::to_string(cred.pid) +
                   "): that process holds its " + std::to_string(slots) + " connections");
        CloseFd(fd);
        continue;
      }
      ++slots;
      std::unique_ptr<Connection> c;
      try {
        c = std::make_unique<Connection>();
      } catch (const std::bad_alloc&) {
        CloseFd(fd);
        if (--perProcess[cred.pid] == 0) perProcess.erase(cred.pid);
        continue;
      }
      c->key = nextKey++;
      c->fd = fd;
      c->client.peer = Peer{cred.pid, cred.uid, cred.gid};
      c->lastActivity = Clock::now();
      c->interest = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c->interest;
      ev.data.u64 = c->key;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        LogWarning(Parlen::Wire::SystemErrorText("cannot watch a client", errno));
        CloseFd(fd);
        if (--perProcess[cred.pid] == 0) perProcess.erase(cred.pid);
        continue;
      }
      book.Watch(c.get());
      LogDebug("connection " + std::to_string(c->key) + " from pid " + std::to_string(cred.pid));
      connections.emplace(c->key, std::move(c));
    }
  }

  // Reads what is there, as far as the memory budget allows; false when the connection was
  // closed.
  bool ReadFrom(Connection* c) {
    std::size_t total = 0;
    while (total < kReadPerTurn && !c->paused && (total == 0 || turnRead < kReadPerLoopTurn)) {
      if (!book.RoomToRead(c, &keptFrame)) break;  // c waits for memory
      const std::size_t have = c->in.size();
      c->in.resize(have + kReadChunk);
      const ssize_t n = ::recv(c->fd, c->in.data() + have, kReadChunk, 0);
      c->in.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        turnRead += static_cast<std::size_t>(n);
        if (!book.Received(c, have)) return false;
        // A whole frame is there: no need to read on before it has been served.
        if (c->in.size() >= Wire::kFrameHeaderSize &&
            c->in.size() - Wire::kFrameHeaderSize >= Wire::GetUint32(c->in.data())) {
          break;
        }
        continue;
      }
      if (n == 0) {
        Close(c, c->in.empty() ? "closed by the client" : "closed by the client mid-frame");
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(c, "read error");
      return false;
    }
    return true;
  }

  // Sends what is left of the reply; false when the connection was closed.
  bool WriteTo(Connection* c) {
    while (c->outDone < c->out.size()) {
      const ssize_t n = ::send(c->fd, c->out.data() + c->outDone, c->out.size() - c->outDone,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->outDone += static_cast<std::size_t>(n);
        c->lastActivity = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      Close(c, "write error");
      return false;
    }
    c->out.clear();
    c->outDone = 0;
    book.Trim(c);
    return true;
  }

  // Puts the reply frame in the connection's output and sends what the socket takes; false
  // when the connection was closed.
  bool SendReply(Connection* c, const Reply& reply) {
    const bool encoded = Wire::EncodeReplyFrame(reply.status, reply.text, &c->out);
    book.Recharge(c);
    if (!encoded) {
      // Only a reply of more than 64 MiB could fail; none of ours is that long.
      LogError("a reply too long to send; connection " + std::to_string(c->key) + " closed");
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

  // Moves the connection on as far as it can go: takes the next whole request that has
  // arrived and hands it to a worker, until it waits for the client, for the socket, for a
  // worker or for memory. Then sets what to wait for.
  void Pump(Connection* c) {
    while (c->fd >= 0 && !c->busy && !c->paused && c->out.empty() && !stopping &&
           c->in.size() >= Wire::kFrameHeaderSize) {
      const std::uint32_t length = Wire::GetUint32(c->in.data());
      if (c->in.size() - Wire::kFrameHeaderSize < length) break;
      Wire::RequestView request;
      const std::string_view body(c->in.data() + Wire::kFrameHeaderSize, length);
      if (!Wire::DecodeRequest(body, &request)) {
        LogWarning("connection " + std::to_string(c->key) + " (pid " +
                   std::to_string(c->client.peer.pid) + ") sent a malformed request");
        Close(c, "malformed request");
        return;
      }
      const std::size_t frameSize = Wire::kFrameHeaderSize + length;
      std::size_t cost = 0;
      const auto admission = book.Admit(c, request.command.size(), length <= kSmallRequest, &cost);
      if (admission == Book::Admission::kRefused) {
        TakeFrame(c, frameSize);
        c->lastActivity = Clock::now();
        if (!SendReply(c, handler->RejectionReply(RequestHandler::Rejection::kOverBudget))) return;
        continue;
      }
      if (admission == Book::Admission::kWait) break;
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
    if (c->fd >= 0) UpdateInterest(c);
  }

  // Serves one connection's event; running out of memory on the way closes that one.
  void OnConnectionEvent(Connection* c, std::uint32_t events) noexcept {
    try {
      ServeEvent(c, events);
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  void OutOfMemory(Connection* c) noexcept {
    try {
      LogPeerScope scope(c->client.peer.pid);
      LogWarning("out of memory while serving connection " + std::to_string(c->key) + " (pid " +
                 std::to_string(c->client.peer.pid) + "); it is closed");
    } catch (...) {
      // Not even the line fits; the connection goes all the same.
    }
    Close(c, "out of memory");
  }

  void ServeEvent(Connection* c, std::uint32_t events) {
    if (c->fd < 0) return;
    LogPeerScope scope(c->client.peer.pid);
    if (events & EPOLLOUT) {
      if (!WriteTo(c)) return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP)) && !c->busy && !c->paused) {
      if (!ReadFrom(c)) return;
    }
    if (events & (EPOLLERR | EPOLLHUP)) {
      Close(c, "hang-up");
      return;
    }
    Pump(c);
  }

  void CollectFinished() {
    std::uint64_t count;
    while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::unique_ptr<Job>> done;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.swap(finished);
      std::swap(drop, dropKeptFrame);
    }
    if (drop) std::string().swap(keptFrame);
    for (auto& job : done) {
      // (A small request's frame goes with its job.)
      if (job->frame.capacity() > kSmallRequest) KeepForReuse(&job->frame, &keptFrame);
      book.Finished(job->cost);
      auto it = connections.find(job->key);
      if (it == connections.end()) continue;
      Connection* c = it->second.get();
      c->busy = false;
      if (c->gone) {
        connections.erase(it);
        continue;
      }
      book.Served(c);
      try {
        LogPeerScope scope(c->client.peer.pid);
        if (job->failed) {
          OutOfMemory(c);
          continue;
        }
        const Reply reply = std::move(job->reply);
        job.reset();  // its command and text go before the reply frame is made
        if (SendReply(c, reply)) Pump(c);
      } catch (const std::bad_alloc&) {
        OutOfMemory(c);
      }
    }
    book.ResumePaused();
  }

  int WaitMs(Clock::time_point now) const {
    Clock::time_point next = book.NextIdleCheck();
    if (!listening && !stopping) next = std::min(next, resumeAccept);
    if (stopping) next = std::min(next, drainDeadline);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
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
        Poke();
      }
    }
  }

  // The storage thread.
  void StorageLoop() {
    // Whether commands were served since the handler's last successful Idle().
    bool served = false;
    for (;;) {
      std::vector<std::unique_ptr<Job>> group;
      {
        std::unique_lock<std::mutex> lock(mutex);
        const auto ready = [&] { return storageStop || !pending.empty(); };
        if (!served) {
          wakeStorage.wait(lock, ready);
        } else if (!wakeStorage.wait_for(lock, RequestHandler::kIdleAfter, ready)) {
          std::wstring().swap(keptText);
          dropKeptFrame = true;
          lock.unlock();
          Poke();
          served = !handler->Idle();
          continue;
        }
        if (pending.empty()) return;  // stopping, and nothing left
        while (!pending.empty() && group.size() < options.maxGroup) {
          group.push_back(std::move(pending.front()));
          pending.pop_front();
        }
      }
      served = true;
      handler->BeginGroup();
      for (auto& job : group) {
        LogPeerScope scope(job->client->peer.pid);
        job->reply = handler->HandleReceived(
            job->client, job->command,
            std::string_view(job->frame).substr(job->commandAt, job->commandSize));
        // A frame the loop may keep for the next large request goes back to it with the job.
        if (job->frame.capacity() > KeptForReuse(options.maxMemory)) std::string().swap(job->frame);
      }
      if (!handler->EndGroup()) {
        for (auto& job : group) {
          if (job->reply.status == 0) job->reply = handler->GroupFailedReply();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& job : group) {
          KeepForReuse(&job->command, &keptText);
          finished.push_back(std::move(job));
        }
      }
      Poke();
      handler->AfterGroup();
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

  // The epoll set with the wake eventfd and the listening socket.
  bool Prepare(std::string* error) {
    if (wakeFd < 0) {
      *error = Parlen::Wire::SystemErrorText("eventfd", errno);
      return false;
    }
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      *error = Parlen::Wire::SystemErrorText("epoll_create1", errno);
      return false;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
      *error = Parlen::Wire::SystemErrorText("epoll_ctl", errno);
      return false;
    }
    StartListening();
    if (!listening) {
      *error = Parlen::Wire::SystemErrorText("cannot watch the listening socket", errno);
      return false;
    }
    return true;
  }

  // Once Stop() was called: no new clients, and a deadline for those in progress.
  void BeginStopWhenAsked(Clock::time_point now) {
    if (stopping || !stopRequested.load()) return;
    stopping = true;
    StopListening();
    drainDeadline = now + kDrainTime;
    LogInfo("stopping: " + std::to_string(connections.size()) + " connection(s) open, " +
            std::to_string(book.InFlight()) + " request(s) in progress");
  }

  void Dispatch(const epoll_event& event) {
    const std::uint64_t key = event.data.u64;
    if (key == kListenerKey) {
      if (!stopping) AcceptClients();
    } else if (key == kWakeKey) {
      CollectFinished();
    } else {
      auto it = connections.find(key);
      if (it != connections.end()) OnConnectionEvent(it->second.get(), event.events);
    }
  }

  // Serves until stopped and drained; false on an error of epoll itself.
  bool Loop(std::string* error) {
    std::vector<epoll_event> events(256);
    for (;;) {
      const auto now = Clock::now();
      BeginStopWhenAsked(now);
      if (stopping && (book.Drained() || now >= drainDeadline)) return true;
      if (!listening && !stopping && now >= resumeAccept) StartListening();
      const int n =
          ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), WaitMs(now));
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = Parlen::Wire::SystemErrorText("epoll_wait", errno);
        return false;
      }
      turnRead = 0;
      for (int i = 0; i < n; ++i) Dispatch(events[i]);
      book.CheckIdle(Clock::now());
      closed.clear();
      book.ResumePaused();
    }
  }

  // Stops the workers and the storage thread and closes every connection.
  void Finish() {
    StopThreads();
    for (auto& [key, c] : connections) {
      CloseFd(c->fd);
      c->fd = -1;
    }
    connections.clear();
    closed.clear();
  }
};

Server::Server(int listenFd, RequestHandler* handler, const ServerOptions& options)
    : state_(std::make_unique<State>()) {
  state_->listenFd = listenFd;
  state_->handler = handler;
  state_->options = options;
  if (state_->options.maxGroup == 0) state_->options.maxGroup = 1;
  state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  state_->StopThreads();
  for (auto& [key, c] : state_->connections) CloseFd(c->fd);
  CloseFd(state_->epollFd);
  CloseFd(state_->wakeFd);
}

void Server::Stop() noexcept {
  // Only a write to the eventfd: safe in a signal handler. The loop reads the flag below.
  state_->stopRequested.store(true);
  if (state_->wakeFd >= 0) state_->Poke();
}

bool Server::Run(std::string* error) {
  State& s = *state_;
  if (!s.Prepare(error)) return false;
  s.storageThread = std::thread([&s] { s.StorageLoop(); });
  s.small.thread = std::thread([&s] { s.WorkerLoop(&s.small); });
  s.large.thread = std::thread([&s] { s.WorkerLoop(&s.large); });
  const bool ok = s.Loop(error);
  s.Finish();
  return ok;
}

}  // namespace Zelvo::Analytics::Daemon
