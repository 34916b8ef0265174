#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "daemon/engine/pipe_source.h"
#include "log/log.h"
#include "platform/system_error.h"
#include "rpc/pipe_security_windows.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using Clock = std::chrono::steady_clock;

// Completion keys: every pipe instance has kPipeKey (its operations are told apart by their
// OVERLAPPED); Wake() has a key of its own.
constexpr ULONG_PTR kPipeKey = 1;
constexpr ULONG_PTR kWakeKey = 2;

// Instances waiting for a client at any time, so that a burst of clients finds one free
// while the loop makes the next.
constexpr std::size_t kListening = 8;
constexpr DWORD kPipeBuffer = 64 * 1024;
// What one read of an instance takes, into a buffer of the instance's own.
constexpr std::size_t kReadChunk = 32 * 1024;
// The most one write gives the system.
constexpr std::size_t kWriteMost = 1 << 20;
// After failing to create an instance (out of resources), how long before trying again.
constexpr auto kCreatePause = std::chrono::milliseconds(100);
// At the end, how long to wait for the system to give back the instances' buffers.
constexpr auto kReleaseWait = std::chrono::seconds(2);

std::string ErrorText(const std::string& what, DWORD error) {
  return Platform::SystemErrorText(what, static_cast<int>(error));
}

enum class OpKind { kConnect, kRead, kWrite };

struct Instance;

// One overlapped operation; the OVERLAPPED comes first so a completion leads back here.
struct Op {
  OVERLAPPED ov{};
  OpKind kind;
  Instance* owner;
  bool pending = false;
  Op(OpKind k, Instance* o) : kind(k), owner(o) {}
};

// One pipe instance: first waiting for a client, then a connection of the engine's (id).
struct Instance {
  std::uint64_t key = 0;  // the source's own, for log lines before the engine has it
  std::uint64_t id = 0;   // the engine's, once it took the client
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool waiting = false;  // for a client (counted in listening_)
  bool connected = false;
  bool closed = false;     // freed once no operation is pending and it is not queued
  bool toRelease = false;  // closed by the engine with an operation pending: OnReleased
  bool wantRead = true;
  bool queued = false;      // in ready_: readable for the engine without a completion
  std::vector<char> chunk;  // what a read fills: [taken, filled) is not yet read out
  std::size_t filled = 0;
  std::size_t taken = 0;
  IoResult readEnd = IoResult::kDone;  // kClosed or kFailed once reading ended
  std::size_t written = 0;             // bytes of the last write done, not yet reported
  bool writeFailed = false;
  Op connectOp{OpKind::kConnect, this};
  Op readOp{OpKind::kRead, this};
  Op writeOp{OpKind::kWrite, this};

  bool Pending() const { return connectOp.pending || readOp.pending || writeOp.pending; }
  bool Readable() const { return taken < filled || readEnd != IoResult::kDone; }
};

// Who the client of a connected instance is: its process id, and whether its user is this
// service's own or LocalSystem. The user comes from the client's token as the pipe carries
// it (impersonation at identification level, which every client of ours allows); where the
// platform cannot impersonate, from the token of the client process.
struct ClientCheck {
  bool known = false;    // the user could be read
  bool trusted = false;  // ... and is this user or LocalSystem
  DWORD pid = 0;
  std::string why;  // when not known
};

bool IsTrustedUser(std::vector<BYTE>& tokenUser, PSID ownSid) {
  PSID sid = Wire::SidOf(tokenUser);
  return sid != nullptr &&
         (::EqualSid(sid, ownSid) || ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE);
}

ClientCheck CheckClient(HANDLE pipe, PSID ownSid) {
  ClientCheck check;
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) check.pid = pid;

  std::vector<BYTE> user;
  if (::ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    // OpenAsSelf: the access check is the service's own, not the client's.
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      user = Wire::TokenUserOf(token);
      ::CloseHandle(token);
    }
    if (!::RevertToSelf()) {
      // Going on as somebody else is never acceptable.
      std::fprintf(stderr, "zelvo-analyticsd: RevertToSelf failed\n");
      std::abort();
    }
    if (user.empty()) check.why = ErrorText("the client's token", ::GetLastError());
  } else {
    check.why = ErrorText("ImpersonateNamedPipeClient", ::GetLastError());
  }
  if (user.empty() && check.pid != 0) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, check.pid);
    if (process != nullptr) {
      HANDLE token = nullptr;
      if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        user = Wire::TokenUserOf(token);
        ::CloseHandle(token);
      }
      ::CloseHandle(process);
    }
    // A process of another user is closed to us: that is a refusal too.
  }
  if (user.empty()) return check;
  check.known = true;
  check.trusted = IsTrustedUser(user, ownSid);
  return check;
}

class PipeSource : public EventSource {
 public:
  PipeSource() = default;
  ~PipeSource() override {
    if (!instances_.empty()) Finish();
    if (firstInstance_ != INVALID_HANDLE_VALUE) ::CloseHandle(firstInstance_);
    if (port_ != nullptr) ::CloseHandle(port_);
    if (security_ != nullptr) ::LocalFree(security_);
  }

  bool Create(const std::string& pipeName, std::string* error) {
    pipeName_ = pipeName;
    widePipeName_ = Zelvo::Text::DecodeUtf8Replacing(pipeName);
    ownUser_ = Wire::OwnUser();
    if (Wire::SidOf(ownUser_) == nullptr) {
      *error = ErrorText("the user of this process", ::GetLastError());
      return false;
    }
    security_ = Wire::CreatePipeSecurity(false, error);
    if (security_ == nullptr) return false;
    port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port_ == nullptr) {
      *error = ErrorText("CreateIoCompletionPort", ::GetLastError());
      return false;
    }
    firstInstance_ = CreateInstance(true);
    if (firstInstance_ == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      // FILE_FLAG_FIRST_PIPE_INSTANCE: a name some process already serves gives
      // ERROR_ACCESS_DENIED (and a pipe whose every instance is taken ERROR_PIPE_BUSY).
      *error = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
                   ? "another zelvo-analyticsd already serves " + pipeName
                   : ErrorText("cannot create the pipe " + pipeName, e);
      return false;
    }
    return true;
  }

  bool Start(EventSink* sink, std::string* error) override {
    sink_ = sink;
    Replenish(Clock::now());
    if (listening_ == 0) {
      *error = "cannot wait for clients on " + pipeName_;
      return false;
    }
    return true;
  }

  bool Wait(Clock::time_point until, std::string* error) override {
    const auto now = Clock::now();
    Replenish(now);
    if (accepting_ && listening_ < kListening) until = std::min(until, resumeCreate_);
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    const DWORD ms = ready_.empty() ? WaitMs(now, until) : 0;
    if (!::GetQueuedCompletionStatusEx(port_, entries, 64, &n, ms, FALSE)) {
      const DWORD e = ::GetLastError();
      if (e != WAIT_TIMEOUT) {
        *error = ErrorText("GetQueuedCompletionStatusEx", e);
        return false;
      }
      n = 0;
    }
    for (ULONG i = 0; i < n; ++i) Dispatch(entries[i]);
    DeliverReady();
    Sweep();
    return true;
  }

  void Wake() noexcept override { ::PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

  // No more clients: the instances still waiting for one go.
  void StopAccepting() override {
    accepting_ = false;
    for (auto& [key, c] : instances_) {
      if (c->waiting) CloseInstance(c.get());
    }
  }

  std::size_t ReadChunk() const override { return kReadChunk; }
  std::size_t BufferBytes() const override { return kReadChunk; }

  IoResult Read(Channel channel, char* into, std::size_t size, std::size_t* count) override {
    Instance* c = reinterpret_cast<Instance*>(channel);
    if (c->taken < c->filled) {
      *count = std::min(size, c->filled - c->taken);
      std::memcpy(into, c->chunk.data() + c->taken, *count);
      c->taken += *count;
      if (c->taken == c->filled) {
        // Read ahead, so that the next bytes are reported whether or not the engine reads
        // on in this turn (as a socket stays readable).
        c->taken = c->filled = 0;
        if (c->wantRead && c->readEnd == IoResult::kDone && !c->readOp.pending) StartRead(c);
        if (c->readEnd != IoResult::kDone) Queue(c);
      }
      return IoResult::kDone;
    }
    if (c->readEnd == IoResult::kDone && !c->readOp.pending) StartRead(c);
    return c->readEnd == IoResult::kDone ? IoResult::kWouldBlock : c->readEnd;
  }

  IoResult Send(Channel channel, const char* data, std::size_t size, std::size_t* count) override {
    Instance* c = reinterpret_cast<Instance*>(channel);
    if (c->writeFailed) return IoResult::kFailed;
    if (c->written > 0) {
      *count = c->written;
      c->written = 0;
      return IoResult::kDone;
    }
    if (c->writeOp.pending) return IoResult::kWouldBlock;
    c->writeOp.ov = OVERLAPPED{};
    if (!::WriteFile(c->pipe, data, static_cast<DWORD>(std::min(size, kWriteMost)), nullptr,
                     &c->writeOp.ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      c->writeFailed = true;
      return IoResult::kFailed;
    }
    c->writeOp.pending = true;  // a completion is queued, whether it finished at once or not
    return IoResult::kWouldBlock;
  }

  // Writes report their completions whatever is asked; reading is started here, or what a
  // read brought that the engine did not take yet is reported again.
  void Want(Channel channel, bool read, bool) override {
    Instance* c = reinterpret_cast<Instance*>(channel);
    c->wantRead = read;
    if (!read || c->closed) return;
    if (!c->Readable() && !c->readOp.pending) StartRead(c);
    if (c->Readable()) Queue(c);
  }

  bool Close(Channel channel) override {
    Instance* c = reinterpret_cast<Instance*>(channel);
    CloseInstance(c);
    c->toRelease = c->Pending();
    return !c->toRelease;
  }

  // Closes every instance and waits (briefly) for their cancelled operations to come back,
  // so that no OVERLAPPED or buffer is freed while the system may still use it.
  bool Finish() override {
    for (auto& [key, c] : instances_) CloseInstance(c.get());
    ready_.clear();
    for (auto& [key, c] : instances_) c->queued = false;
    const auto until = Clock::now() + kReleaseWait;
    OVERLAPPED_ENTRY entries[64];
    for (;;) {
      Sweep();
      if (instances_.empty() || Clock::now() >= until) break;
      ULONG n = 0;
      if (!::GetQueuedCompletionStatusEx(port_, entries, 64, &n, 100, FALSE)) continue;
      for (ULONG i = 0; i < n; ++i) {
        if (entries[i].lpCompletionKey == kPipeKey && entries[i].lpOverlapped != nullptr) {
          reinterpret_cast<Op*>(entries[i].lpOverlapped)->pending = false;
        }
      }
    }
    // What is left has an operation the system never completed: leak it rather than free
    // memory that may still be written to.
    const bool all = instances_.empty();
    for (auto& [key, c] : instances_) c.release();
    instances_.clear();
    return all;
  }

 private:
  static DWORD WaitMs(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max()) return INFINITE;
    if (until <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    return static_cast<DWORD>(std::min<long long>(ms, 60000));
  }

  HANDLE CreateInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security_, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return ::CreateNamedPipeW(
        widePipeName_.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
  }

  // --- instances --------------------------------------------------------------------------

  // Takes a new instance (or the first one) into the loop and waits for a client on it.
  void Listen(HANDLE pipe) {
    if (::CreateIoCompletionPort(pipe, port_, kPipeKey, 0) == nullptr) {
      LogWarning(ErrorText("cannot watch a pipe instance", ::GetLastError()));
      ::CloseHandle(pipe);
      return;
    }
    auto owned = std::make_unique<Instance>();
    Instance* c = owned.get();
    c->key = nextKey_++;
    c->pipe = pipe;
    instances_.emplace(c->key, std::move(owned));
    c->waiting = true;
    ++listening_;
    c->connectOp.ov = OVERLAPPED{};
    if (::ConnectNamedPipe(pipe, &c->connectOp.ov)) {
      c->connectOp.pending = true;  // its completion is queued all the same
      return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      c->connectOp.pending = true;
    } else if (error == ERROR_PIPE_CONNECTED) {
      OnConnected(c);  // the client came before we asked; nothing is queued for it
    } else {
      OnGoneBeforeTaken(c, error);
    }
  }

  // A client that connected and went again before its connection was taken (ERROR_NO_DATA)
  // counts as a connection closed by its client, as on a socket; anything else just drops
  // the instance.
  void OnGoneBeforeTaken(Instance* c, DWORD error) {
    if (error == ERROR_NO_DATA && LogEnabled(LogLevel::kDebug)) {
      ULONG pid = 0;
      ::GetNamedPipeClientProcessId(c->pipe, &pid);
      const std::string name = "connection p" + std::to_string(c->key);
      LogDebug(name + " from pid " + std::to_string(pid));
      LogDebug(name + " (pid " + std::to_string(pid) + ") closed: closed by the client");
    }
    CloseInstance(c);
  }

  // Keeps kListening instances waiting, unless no longer accepting or out of resources for
  // now.
  void Replenish(Clock::time_point now) {
    if (!accepting_) return;
    if (firstInstance_ != INVALID_HANDLE_VALUE) {
      const HANDLE first = firstInstance_;
      firstInstance_ = INVALID_HANDLE_VALUE;
      Listen(first);
    }
    while (listening_ < kListening && now >= resumeCreate_) {
      const HANDLE pipe = CreateInstance(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        LogWarning(ErrorText("cannot create another pipe instance for now", ::GetLastError()));
        resumeCreate_ = now + kCreatePause;
        return;
      }
      Listen(pipe);
    }
  }

  void StopWaiting(Instance* c) {
    if (!c->waiting) return;
    c->waiting = false;
    --listening_;
  }

  void CloseInstance(Instance* c) {
    if (c->closed) return;
    c->closed = true;
    StopWaiting(c);
    // Pending operations finish (aborted) through the port; the instance lives until then.
    if (c->Pending()) ::CancelIoEx(c->pipe, nullptr);
  }

  // Frees the instances that are closed and that nothing refers to any more.
  void Sweep() {
    for (auto it = instances_.begin(); it != instances_.end();) {
      Instance* c = it->second.get();
      if (c->closed && !c->Pending() && !c->queued) {
        if (c->toRelease) sink_->OnReleased(c->id);
        if (c->connected) ::DisconnectNamedPipe(c->pipe);
        ::CloseHandle(c->pipe);
        it = instances_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void OnConnected(Instance* c) {
    StopWaiting(c);
    c->connected = true;
    if (!accepting_) {
      CloseInstance(c);
      return;
    }
    const ClientCheck check = CheckClient(c->pipe, Wire::SidOf(ownUser_));
    if (!check.known) {
      LogWarning("refused a client whose user cannot be read (pid " + std::to_string(check.pid) +
                 "): " + check.why);
      CloseInstance(c);
      return;
    }
    // Only this user's applications and the system's may talk to a user's service.
    if (!check.trusted) {
      LogWarning("refused a client of another user (pid " + std::to_string(check.pid) + ")");
      CloseInstance(c);
      return;
    }
    c->chunk.resize(kReadChunk);
    Peer peer;
    peer.pid = static_cast<pid_t>(check.pid);
    c->id = sink_->OnAccepted(reinterpret_cast<Channel>(c), peer);
    if (c->id == 0) {
      CloseInstance(c);
      return;
    }
    StartRead(c);  // a new channel is watched for reading
    if (c->Readable()) Queue(c);
  }

  // --- reading and writing ----------------------------------------------------------------

  void StartRead(Instance* c) {
    c->readOp.ov = OVERLAPPED{};
    if (!::ReadFile(c->pipe, c->chunk.data(), static_cast<DWORD>(c->chunk.size()), nullptr,
                    &c->readOp.ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      c->readEnd = ::GetLastError() == ERROR_BROKEN_PIPE ? IoResult::kClosed : IoResult::kFailed;
      return;
    }
    c->readOp.pending = true;  // a completion is queued, whether it finished at once or not
  }

  void OnRead(Instance* c, BOOL ok, DWORD bytes, DWORD error) {
    if (c->closed) return;
    if (!ok) {
      c->readEnd = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
                       ? IoResult::kClosed
                       : IoResult::kFailed;
    } else {
      c->filled = bytes;
      c->taken = 0;
    }
    if (c->wantRead) sink_->OnEvent(c->id, kReadable);
  }

  void OnWrite(Instance* c, BOOL ok, DWORD bytes) {
    if (c->closed) return;
    if (!ok) {
      c->writeFailed = true;
    } else {
      c->written += bytes;
    }
    sink_->OnEvent(c->id, kWritable);
  }

  void Queue(Instance* c) {
    if (c->queued) return;
    c->queued = true;
    ready_.push_back(c);
  }

  // The instances that had something for the engine before it asked.
  void DeliverReady() {
    std::vector<Instance*> ready;
    ready.swap(ready_);
    for (Instance* c : ready) {
      c->queued = false;
      if (!c->closed && c->wantRead && c->Readable()) sink_->OnEvent(c->id, kReadable);
    }
  }

  void Dispatch(const OVERLAPPED_ENTRY& entry) {
    if (entry.lpCompletionKey == kWakeKey) {
      sink_->OnWake();
      return;
    }
    if (entry.lpCompletionKey != kPipeKey || entry.lpOverlapped == nullptr) return;
    Op* op = reinterpret_cast<Op*>(entry.lpOverlapped);
    Instance* c = op->owner;
    op->pending = false;
    DWORD bytes = 0;
    const BOOL ok = ::GetOverlappedResult(c->pipe, &op->ov, &bytes, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    switch (op->kind) {
      case OpKind::kConnect:
        if (c->closed) return;
        try {
          if (ok || error == ERROR_PIPE_CONNECTED) {
            OnConnected(c);
          } else {
            OnGoneBeforeTaken(c, error);
          }
        } catch (const std::bad_alloc&) {
          CloseInstance(c);  // (before the engine took it)
        }
        return;
      case OpKind::kRead:
        OnRead(c, ok, bytes, error);
        return;
      case OpKind::kWrite:
        OnWrite(c, ok, bytes);
        return;
    }
  }

  std::string pipeName_;
  std::wstring widePipeName_;
  PSECURITY_DESCRIPTOR security_ = nullptr;
  std::vector<BYTE> ownUser_;
  HANDLE port_ = nullptr;
  HANDLE firstInstance_ = INVALID_HANDLE_VALUE;  // made by Create(), listened on by Start()
  EventSink* sink_ = nullptr;
  bool accepting_ = true;
  Clock::time_point resumeCreate_{};
  std::uint64_t nextKey_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Instance>> instances_;
  std::size_t listening_ = 0;     // instances waiting for a client
  std::vector<Instance*> ready_;  // (Queue)
};

}  // namespace

std::unique_ptr<EventSource> MakePipeSource(const std::string& pipeName, std::string* error) {
  auto source = std::make_unique<PipeSource>();
  if (!source->Create(pipeName, error)) return nullptr;
  return source;
}

}  // namespace Zelvo::Analytics::Daemon
