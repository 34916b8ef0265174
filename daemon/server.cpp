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
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/log.h"
#include "rpc/system_error.h"
#include "rpc/wire.h"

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
// After running out of descriptors, how long to leave new clients in the backlog.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long the storage thread waits without commands before it calls the handler's Idle(),
// and again while Idle() has not finished its work.
constexpr auto kIdleAfter = std::chrono::seconds(1);
// On Stop(), how long requests in progress and unsent replies may still take.
constexpr auto kDrainTime = std::chrono::seconds(10);

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

struct Connection {
  std::uint64_t key = 0;
  int fd = -1;
  ClientState client;
  std::string in;   // bytes received and not yet taken as a frame
  std::string out;  // the reply frame being sent
  std::size_t outDone = 0;
  bool busy = false;  // a request of this connection is with the storage thread
  bool gone = false;  // closed while busy: dropped when the request comes back
  Clock::time_point lastActivity;
  std::uint32_t interest = 0;
};

struct Job {
  std::uint64_t key;
  ClientState* client;
  std::wstring command;
  std::string received;  // the command's bytes as they arrived
  Reply reply;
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
  Clock::time_point nextIdleCheck = Clock::time_point::max();
  Clock::time_point drainDeadline{};

  std::atomic<bool> stopRequested{false};

  std::uint64_t nextKey = kFirstConnectionKey;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  // Connections closed during this turn of the loop, freed at its end, so that code further
  // up the stack may still look at them.
  std::vector<std::unique_ptr<Connection>> closed;

  // The storage thread's queues.
  std::mutex mutex;
  std::condition_variable wakeStorage;
  std::deque<std::unique_ptr<Job>> pending;
  std::vector<std::unique_ptr<Job>> finished;
  bool storageStop = false;
  std::size_t jobsInFlight = 0;  // network thread only
  std::thread storageThread;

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
      LogDebug("connection " + std::to_string(c->key) + " (pid " +
               std::to_string(c->client.peer.pid) + ") closed: " + why);
    }
    if (c->fd >= 0) {
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
      CloseFd(c->fd);
      c->fd = -1;
    }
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
        LogWarning("refused a client (pid " + std::to_string(cred.pid) + "): already " +
                   std::to_string(connections.size()) + " connections");
        CloseFd(fd);
        continue;
      }
      auto c = std::make_unique<Connection>();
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
        continue;
      }
      nextIdleCheck = std::min(nextIdleCheck, c->lastActivity + options.idleTimeout);
      LogDebug("connection " + std::to_string(c->key) + " from pid " + std::to_string(cred.pid));
      connections.emplace(c->key, std::move(c));
    }
  }

  // Reads what is there; false when the connection was closed.
  bool ReadFrom(Connection* c) {
    char chunk[65536];
    std::size_t total = 0;
    while (total < kReadPerTurn) {
      const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c->in.append(chunk, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        // Bytes alone do not count as activity: a client that trickles a request one byte
        // at a time must still finish it within the idle timeout.
        // Refuse an oversized frame as soon as its header shows, before taking its body.
        if (c->in.size() >= Wire::kFrameHeaderSize &&
            Wire::GetUint32(c->in.data()) > Wire::kMaxFrameBody) {
          LogWarning("connection " + std::to_string(c->key) + " (pid " +
                     std::to_string(c->client.peer.pid) +
                     ") sent a frame longer than the protocol allows");
          Close(c, "oversized frame");
          return false;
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
    return true;
  }

  // Puts the reply frame in the connection's output and sends what the socket takes; false
  // when the connection was closed.
  bool SendReply(Connection* c, const Reply& reply) {
    if (!Wire::EncodeReplyFrame(reply.status, reply.text, &c->out)) {
      // Only a reply of more than 64 MiB could fail; none of ours is that long.
      LogError("a reply too long to send; connection " + std::to_string(c->key) + " closed");
      Close(c, "reply too long");
      return false;
    }
    c->outDone = 0;
    return WriteTo(c);
  }

  // Moves the connection on as far as it can go: takes each whole request that has arrived,
  // answers it here or hands it to the storage thread, and sends replies, until it waits for
  // the client, for the socket or for the storage thread. Then sets what to wait for.
  void Pump(Connection* c) {
    while (c->fd >= 0 && !c->busy && c->out.empty() && !stopping &&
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
      std::wstring command = Wire::FromUtf8(request.command);
      c->lastActivity = Clock::now();
      if (!handler->NeedsStorage(c->client, command)) {
        c->in.erase(0, Wire::kFrameHeaderSize + length);
        if (!SendReply(c, handler->Handle(&c->client, command))) return;
        continue;
      }
      c->busy = true;
      auto job = std::make_unique<Job>();
      job->key = c->key;
      job->client = &c->client;
      job->command = std::move(command);
      job->received.assign(request.command.data(), request.command.size());
      c->in.erase(0, Wire::kFrameHeaderSize + length);
      ++jobsInFlight;
      {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(job));
      }
      wakeStorage.notify_one();
    }
    if (c->fd >= 0) UpdateInterest(c);
  }

  void OnConnectionEvent(Connection* c, std::uint32_t events) {
    if (c->fd < 0) return;
    if (events & EPOLLOUT) {
      if (!WriteTo(c)) return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP)) && !c->busy) {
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
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.swap(finished);
    }
    for (auto& job : done) {
      --jobsInFlight;
      auto it = connections.find(job->key);
      if (it == connections.end()) continue;
      Connection* c = it->second.get();
      c->busy = false;
      if (c->gone) {
        connections.erase(it);
        continue;
      }
      c->lastActivity = Clock::now();
      nextIdleCheck = std::min(nextIdleCheck, c->lastActivity + options.idleTimeout);
      if (SendReply(c, job->reply)) Pump(c);
    }
  }

  void CheckIdle(Clock::time_point now) {
    if (now < nextIdleCheck) return;
    nextIdleCheck = Clock::time_point::max();
    std::vector<Connection*> expired;
    for (auto& [key, c] : connections) {
      if (c->fd < 0 || c->busy) continue;
      const auto deadline = c->lastActivity + options.idleTimeout;
      if (deadline <= now) {
        expired.push_back(c.get());
      } else {
        nextIdleCheck = std::min(nextIdleCheck, deadline);
      }
    }
    for (Connection* c : expired) Close(c, "idle");
  }

  int WaitMs(Clock::time_point now) const {
    Clock::time_point next = nextIdleCheck;
    if (!listening && !stopping) next = std::min(next, resumeAccept);
    if (stopping) next = std::min(next, drainDeadline);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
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
        } else if (!wakeStorage.wait_for(lock, kIdleAfter, ready)) {
          lock.unlock();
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
        job->reply = handler->HandleReceived(job->client, job->command, job->received);
      }
      if (!handler->EndGroup()) {
        for (auto& job : group) {
          if (job->reply.status == 0) job->reply = handler->GroupFailedReply();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& job : group) finished.push_back(std::move(job));
      }
      Poke();
    }
  }

  bool Drained() const {
    if (jobsInFlight > 0) return false;
    for (const auto& [key, c] : connections) {
      if (c->fd >= 0 && !c->out.empty()) return false;
    }
    return true;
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
            std::to_string(jobsInFlight) + " request(s) in progress");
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
      if (stopping && (Drained() || now >= drainDeadline)) return true;
      if (!listening && !stopping && now >= resumeAccept) StartListening();
      const int n =
          ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), WaitMs(now));
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = Parlen::Wire::SystemErrorText("epoll_wait", errno);
        return false;
      }
      for (int i = 0; i < n; ++i) Dispatch(events[i]);
      CheckIdle(Clock::now());
      closed.clear();
    }
  }

  // Stops the storage thread and closes every connection.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      storageStop = true;
    }
    wakeStorage.notify_all();
    storageThread.join();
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
  if (state_->storageThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->storageStop = true;
    }
    state_->wakeStorage.notify_all();
    state_->storageThread.join();
  }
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
  const bool ok = s.Loop(error);
  s.Finish();
  return ok;
}

}  // namespace Zelvo::Analytics::Daemon
