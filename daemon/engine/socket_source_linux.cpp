/*
 * Turns epoll readiness into calls on an EventSink, for the listening socket, the accepted clients
 * and an eventfd that other threads write to. Start() has to come first: it stores the sink and
 * registers the eventfd and the listener. Each Wait() then blocks once and passes what became
 * ready through Dispatch(), which accepts clients, reports a wake or forwards a connection's
 * state. A client's descriptor doubles as its Channel for Read, Send, Want and Close, while its
 * epoll data carries the id the sink gave it.
 */
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "daemon/engine/socket_source.h"
#include "log/log.h"
#include "platform/system_error.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Platform::SystemErrorText;

// epoll data of the two descriptors that are no connection (a connection's is its id, from
// 1 on, with the top bit set).
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
// Keeps ids apart from the two keys above: without the bit, the connection with id 1 would look
// like kWakeKey.
constexpr std::uint64_t kConnectionBit = std::uint64_t{1} << 63;
// One read's worth of room in a connection's input.
constexpr std::size_t kReadChunk = 64 * 1024;
// After running out of descriptors, how long to leave new clients in the backlog.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Clients taken per readiness of the listening socket.
constexpr int kAcceptsPerTurn = 64;

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

class SocketSource : public EventSource {
 public:
  SocketSource(int listenFd, const sigset_t* waitMask)
      : listenFd_(listenFd),
        wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        hasWaitMask_(waitMask != nullptr) {
    // Copied, so the caller's mask need not outlive this constructor.
    if (hasWaitMask_) waitMask_ = *waitMask;
  }
  ~SocketSource() override {
    CloseFd(epollFd_);
    CloseFd(wakeFd_);
  }

  bool Start(EventSink* sink, std::string* error) override {
    sink_ = sink;
    // The eventfd was made in the constructor, which has no way to report an error, so its failure
    // surfaces here.
    if (wakeFd_ < 0) {
      *error = SystemErrorText("eventfd", errno);
      return false;
    }
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
      *error = SystemErrorText("epoll_create1", errno);
      return false;
    }
    if (!Add(wakeFd_, EPOLLIN, kWakeKey)) {
      *error = SystemErrorText("epoll_ctl", errno);
      return false;
    }
    StartListening();
    if (!listening_) {
      *error = SystemErrorText("cannot watch the listening socket", errno);
      return false;
    }
    return true;
  }

  bool Wait(Clock::time_point until, std::string* error) override {
    const auto now = Clock::now();
    if (!listening_ && accepting_ && now >= resumeAccept_) StartListening();
    // Shortens the wait to the end of an accept pause: with the caller's deadline 30 s away and
    // 100 ms of pause left, the wait ends after about 100 ms and the next call registers the
    // listener again.
    if (!listening_ && accepting_) until = std::min(until, resumeAccept_);
    const int n = ::epoll_pwait(epollFd_, events_.data(), static_cast<int>(events_.size()),
                                TimeoutMs(now, until), hasWaitMask_ ? &waitMask_ : nullptr);
    if (n < 0) {
      // A signal let in by the wait mask counts as a turn without events, so the caller regains
      // control and can look at its stop flag.
      if (errno == EINTR) return true;
      *error = SystemErrorText("epoll_wait", errno);
      return false;
    }
    for (int i = 0; i < n; ++i) Dispatch(events_[i]);
    return true;
  }

  void Wake() noexcept override {
    const std::uint64_t one = 1;
    // Wakes add up in the eventfd's counter, so several before the loop reads it give one
    // OnWake(). A full counter also ends this loop, and a wake is then pending anyway.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void StopAccepting() override {
    // Cleared for good: Wait() no longer resumes listening, and a listener event already fetched
    // in the current batch is ignored by Dispatch().
    accepting_ = false;
    StopListening();
  }

  std::size_t ReadChunk() const override { return kReadChunk; }
  std::size_t BufferBytes() const override { return 0; }

  IoResult Read(Channel channel, char* into, std::size_t size, std::size_t* count) override {
    for (;;) {
      // size must not be 0, since recv() would then return 0 and be taken for the peer's close.
      // *count is set only with kDone.
      const ssize_t n = ::recv(static_cast<int>(channel), into, size, 0);
      if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return IoResult::kDone;
      }
      if (n == 0) return IoResult::kClosed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::kWouldBlock : IoResult::kFailed;
    }
  }

  IoResult Send(Channel channel, const char* data, std::size_t size, std::size_t* count) override {
    for (;;) {
      // May take fewer bytes than offered; *count says how many. MSG_NOSIGNAL turns a write to a
      // departed peer into kFailed instead of a SIGPIPE that could end the process.
      const ssize_t n = ::send(static_cast<int>(channel), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return IoResult::kDone;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoResult::kWouldBlock;
      return IoResult::kFailed;
    }
  }

  void Want(Channel channel, bool read, bool write) override {
    // Hang-ups and errors are reported regardless.
    const std::uint32_t events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
    const int fd = static_cast<int>(channel);
    epoll_event ev{};
    ev.events = events;
    // EPOLL_CTL_MOD replaces the data along with the events, so the key Take() stored has to be
    // supplied again.
    ev.data.u64 = keys_[static_cast<std::size_t>(fd)];
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
  }

  bool Close(Channel channel) override {
    const int fd = static_cast<int>(channel);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    CloseFd(fd);
    return true;  // send() takes its bytes at once
  }

  bool Finish() override { return true; }

 private:
  static int TimeoutMs(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    if (until <= now) return 0;
    // Rounded up, so that 0.4 ms left gives 1 and not 0, which would spin until the deadline. The
    // cap means a long wait can return early with no events.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
  }

  bool Add(int fd, std::uint32_t events, std::uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void StartListening() {
    if (listening_ || !accepting_ || listenFd_ < 0) return;
    listening_ = Add(listenFd_, EPOLLIN, kListenerKey);
  }

  void StopListening() {
    if (!listening_) return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    listening_ = false;
  }

  void Dispatch(const epoll_event& event) {
    const std::uint64_t key = event.data.u64;
    if (key == kListenerKey) {
      if (accepting_) AcceptClients();
      return;
    }
    if (key == kWakeKey) {
      std::uint64_t count;
      // Reading resets the counter; otherwise the level-triggered eventfd would stay ready. It
      // comes before OnWake(), so a Wake() during that call is reported by the next wait.
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      sink_->OnWake();
      return;
    }
    unsigned ready = 0;
    if (event.events & EPOLLOUT) ready |= kWritable;
    if (event.events & (EPOLLIN | EPOLLRDHUP)) ready |= kReadable;
    if (event.events & (EPOLLERR | EPOLLHUP)) ready |= kHungUp;
    sink_->OnEvent(key & ~kConnectionBit, ready);
  }

  // The credentials of a new client; false (and the client closed) when they cannot be read
  // or are of another user.
  static bool CheckClient(int fd, ucred* cred) {
    socklen_t size = sizeof *cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &size) != 0) {
      LogWarning(SystemErrorText("refused a client whose credentials cannot be read", errno));
      return false;
    }
    // Only this user's applications and the system's may talk to a user's service.
    if (cred->uid != ::geteuid() && cred->uid != 0) {
      LogWarning("refused a client of uid " + std::to_string(cred->uid) + " (pid " +
                 std::to_string(cred->pid) + ")");
      return false;
    }
    return true;
  }

  void AcceptClients() {
    // The bound lets connections have their turn during a rush: of 100 waiting clients 64 are
    // taken now, and the listener, still ready, is reported again for the rest.
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern one attempt only, so the next client is tried.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          LogWarning(SystemErrorText("cannot accept more clients for now", errno));
          // The backlog keeps the listener ready, so leaving it registered would make every wait
          // return at once.
          StopListening();
          resumeAccept_ = Clock::now() + kAcceptPause;
        }
        return;  // EAGAIN, or an error to try again on the next readiness
      }
      ucred cred{};
      if (!CheckClient(fd, &cred)) {
        CloseFd(fd);
        continue;
      }
      Take(fd, Peer{cred.pid, cred.uid, cred.gid});
    }
  }

  // Hands a checked client to the engine and watches it for reading.
  void Take(int fd, const Peer& peer) {
    try {
      // Grown before the sink hears of the client, so running out of memory needs only the
      // descriptor closed. Descriptor 40 needs at least 41 entries.
      if (static_cast<std::size_t>(fd) >= keys_.size()) {
        keys_.resize(static_cast<std::size_t>(fd) + 1);
      }
    } catch (const std::bad_alloc&) {
      CloseFd(fd);
      return;
    }
    const std::uint64_t id = sink_->OnAccepted(static_cast<Channel>(fd), peer);
    // An id of 0 means the sink did not take the client, so the descriptor is still this class's
    // to close.
    if (id == 0) {
      CloseFd(fd);
      return;
    }
    keys_[static_cast<std::size_t>(fd)] = id | kConnectionBit;
    if (!Add(fd, EPOLLIN | EPOLLRDHUP, id | kConnectionBit)) {
      LogWarning(SystemErrorText("cannot watch a client", errno));
      sink_->OnEvent(id, kHungUp);  // the engine closes it
    }
  }

  int listenFd_;
  int wakeFd_;
  // The signal mask while waiting (epoll_pwait), when one was given.
  bool hasWaitMask_;
  sigset_t waitMask_{};
  int epollFd_ = -1;
  EventSink* sink_ = nullptr;
  bool listening_ = false;
  bool accepting_ = true;
  Clock::time_point resumeAccept_{};
  // Its size is the most events one Wait() handles; others stay ready for the next call.
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
  // The epoll data of each open descriptor's connection, by descriptor.
  std::vector<std::uint64_t> keys_;
};

}  // namespace

std::unique_ptr<EventSource> MakeSocketSource(int listenFd, const sigset_t* waitMask) {
  return std::make_unique<SocketSource>(listenFd, waitMask);
}

}  // namespace Zelvo::Analytics::Daemon
