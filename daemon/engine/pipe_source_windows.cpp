#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/engine/connection_book.h"
#include "daemon/engine/memory_budget.h"
#include "daemon/log.h"
#include "daemon/pipe_server.h"
#include "rpc/pipe_security_windows.h"
#include "rpc/system_error.h"
#include "rpc/wire.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using Clock = std::chrono::steady_clock;

// Completion keys: every pipe instance has kPipeKey (its operations are told apart by their
// OVERLAPPED); the two wake-ups have keys of their own.
constexpr ULONG_PTR kPipeKey = 1;
constexpr ULONG_PTR kWakeKey = 2;  // the storage thread finished jobs
constexpr ULONG_PTR kStopKey = 3;  // Stop()

// Instances waiting for a client at any time, so that a burst of clients finds one free
// while the loop makes the next.
constexpr std::size_t kListening = 8;
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;
// After failing to create an instance (out of resources), how long before trying again.
constexpr auto kCreatePause = std::chrono::milliseconds(100);
// On Stop(), how long requests in progress and unsent replies may still take.
constexpr auto kDrainTime = std::chrono::seconds(10);

std::string ErrorText(const std::string& what, DWORD error) {
  return Zelvo::Parlen::Wire::SystemErrorText(what, static_cast<int>(error));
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

// One pipe instance: first waiting for a client, then a connection (busy: a request of it
// is with the storage thread).
struct Instance : BookedConnection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool slotTaken = false;  // counted in State::perProcess
  bool waiting = false;    // for a client (counted in State::listening)
  bool connected = false;
  bool closed = false;      // closed for us; freed once no operation is pending and not busy
  std::vector<char> chunk;  // what the pending read fills
  Op connectOp{OpKind::kConnect, this};
  Op readOp{OpKind::kRead, this};
  Op writeOp{OpKind::kWrite, this};

  bool Pending() const { return connectOp.pending || readOp.pending || writeOp.pending; }

  // What ConnectionBook asks of a connection.
  bool Open() const { return connected && !closed; }
  std::size_t Held() const { return in.capacity() + out.capacity() + chunk.capacity() + nameBytes; }
  bool Sending() const { return writeOp.pending; }
};

struct Job {
  std::uint64_t key;
  ClientState* client;
  std::wstring command;
  std::string received;  // the command's bytes as they arrived (HandleReceived)
  Reply reply;
  std::size_t cost = 0;  // counted against the memory budget while the job lives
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

}  // namespace

struct PipeServer::State {
  std::string pipeName;
  std::wstring widePipeName;
  RequestHandler* handler = nullptr;
  ServerOptions options;
  PSECURITY_DESCRIPTOR security = nullptr;
  std::vector<BYTE> ownUser;
  HANDLE port = nullptr;

  std::atomic<bool> stopRequested{false};
  bool stopping = false;
  Clock::time_point drainDeadline{};
  Clock::time_point resumeCreate{};

  std::uint64_t nextKey = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Instance>> instances;
  std::size_t listening = 0;                          // instances waiting for a client
  std::size_t clients = 0;                            // connected instances not closed
  std::unordered_map<pid_t, std::size_t> perProcess;  // connections of each client process
  HANDLE firstInstance = INVALID_HANDLE_VALUE;        // made by Create(), used by Run()
  // The memory budget and the idle timeout of the connections (loop thread only).
  using Book = ConnectionBook<State, Instance>;
  Book book{this, &instances, &options, kReadChunk};

  // The storage thread's queues, as in the Linux server.
  std::mutex mutex;
  std::condition_variable wakeStorage;
  std::deque<std::unique_ptr<Job>> pending;
  std::vector<std::unique_ptr<Job>> finished;
  bool storageStop = false;
  std::thread storageThread;

  ~State() {
    if (firstInstance != INVALID_HANDLE_VALUE) ::CloseHandle(firstInstance);
    if (port != nullptr) ::CloseHandle(port);
    if (security != nullptr) ::LocalFree(security);
  }

  HANDLE CreateInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return ::CreateNamedPipeW(
        widePipeName.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
  }

  // --- instances --------------------------------------------------------------------------

  // Takes a new instance (or the first one) into the loop and waits for a client on it.
  void Listen(HANDLE pipe) {
    if (::CreateIoCompletionPort(pipe, port, kPipeKey, 0) == nullptr) {
      LogWarning(ErrorText("cannot watch a pipe instance", ::GetLastError()));
      ::CloseHandle(pipe);
      return;
    }
    auto owned = std::make_unique<Instance>();
    Instance* c = owned.get();
    c->key = nextKey++;
    c->pipe = pipe;
    instances.emplace(c->key, std::move(owned));
    c->waiting = true;
    ++listening;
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
      LogDebug("connection " + std::to_string(c->key) + " from pid " + std::to_string(pid));
      LogDebug("connection " + std::to_string(c->key) + " (pid " + std::to_string(pid) +
               ") closed: closed by the client");
    }
    Close(c, "client gone before it was taken");
  }

  // Keeps kListening instances waiting, unless stopping or out of resources for now.
  void Replenish(Clock::time_point now) {
    if (stopping) return;
    if (firstInstance != INVALID_HANDLE_VALUE) {
      const HANDLE first = firstInstance;
      firstInstance = INVALID_HANDLE_VALUE;
      Listen(first);
    }
    while (listening < kListening && now >= resumeCreate) {
      const HANDLE pipe = CreateInstance(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        LogWarning(ErrorText("cannot create another pipe instance for now", ::GetLastError()));
        resumeCreate = now + kCreatePause;
        return;
      }
      Listen(pipe);
    }
  }

  void StopWaiting(Instance* c) {
    if (!c->waiting) return;
    c->waiting = false;
    --listening;
  }

  void Close(Instance* c, const char* why) {
    if (c->closed) return;
    c->closed = true;
    StopWaiting(c);
    if (c->slotTaken) {
      auto slot = perProcess.find(c->client.peer.pid);
      if (slot != perProcess.end() && --slot->second == 0) perProcess.erase(slot);
      c->slotTaken = false;
    }
    if (c->connected) {
      --clients;
      if (LogEnabled(LogLevel::kDebug)) LogDebug(Describe(*c) + " closed: " + why);
    }
    // Its buffers go at once (but those a pending operation uses, which go with the
    // instance): closing is how memory is made.
    std::string().swap(c->in);
    if (!c->writeOp.pending) std::string().swap(c->out);
    if (!c->readOp.pending) std::vector<char>().swap(c->chunk);
    c->outDone = 0;
    c->nameBytes = 0;  // freed with the instance, at the latest when its request is done
    book.Recharge(c);
    // Pending operations finish (aborted) through the port; the instance lives until then.
    if (c->Pending()) ::CancelIoEx(c->pipe, nullptr);
  }

  // Frees the instances that are closed and that nothing refers to any more.
  void Sweep() {
    for (auto it = instances.begin(); it != instances.end();) {
      Instance* c = it->second.get();
      if (c->closed && !c->Pending() && !c->busy) {
        book.Forget(c);
        if (c->connected) ::DisconnectNamedPipe(c->pipe);
        ::CloseHandle(c->pipe);
        it = instances.erase(it);
      } else {
        ++it;
      }
    }
  }

  void OnConnected(Instance* c) {
    StopWaiting(c);
    c->connected = true;
    ++clients;
    c->lastActivity = Clock::now();
    if (stopping) {
      Close(c, "stopping");
      return;
    }
    const ClientCheck check = CheckClient(c->pipe, Wire::SidOf(ownUser));
    c->client.peer.pid = static_cast<pid_t>(check.pid);
    if (!check.known) {
      LogWarning("refused a client whose user cannot be read (pid " + std::to_string(check.pid) +
                 "): " + check.why);
      Close(c, "unknown user");
      return;
    }
    // Only this user's applications and the system's may talk to a user's service.
    if (!check.trusted) {
      LogWarning("refused a client of another user (pid " + std::to_string(check.pid) + ")");
      Close(c, "another user");
      return;
    }
    std::size_t& slots = perProcess[c->client.peer.pid];
    if (slots >= options.maxConnectionsPerProcess) {
      LogPeerScope scope(c->client.peer.pid);
      LogWarning("refused a client (pid " + std::to_string(check.pid) + "): that process has " +
                 std::to_string(slots) + " connections already");
      Close(c, "too many connections of one process");
      return;
    }
    ++slots;
    c->slotTaken = true;
    if (clients > options.maxConnections) {
      LogWarning("refused a client (pid " + std::to_string(check.pid) + "): already " +
                 std::to_string(clients - 1) + " connections");
      Close(c, "too many connections");
      return;
    }
    book.Watch(c);
    LogDebug("connection " + std::to_string(c->key) + " from pid " + std::to_string(check.pid));
    c->chunk.resize(kReadChunk);
    book.Recharge(c);
    Pump(c);
  }

  // ConnectionBook: a connection that waited for memory goes on.
  void Resume(Instance* c) {
    Serve(c, [&] { Pump(c); });
  }

  // Runs what serves one connection; running out of memory on the way closes that one.
  template <typename F>
  void Serve(Instance* c, F&& step) noexcept {
    try {
      step();
    } catch (const std::bad_alloc&) {
      OutOfMemory(c);
    }
  }

  void OutOfMemory(Instance* c) noexcept {
    try {
      LogPeerScope scope(c->client.peer.pid);
      LogWarning("out of memory while serving " + Describe(*c) + "; it is closed");
    } catch (...) {
      // Not even the line fits; the connection goes all the same.
    }
    Close(c, "out of memory");
  }

  // --- reading and writing ----------------------------------------------------------------

  // Reads on, once there is room in the budget for one more chunk in the input: the buffer
  // grows by doubling, but never past the frame whose header has arrived, so that a whole
  // frame costs no more than its size. Without room, the connection waits for memory.
  void ReadMore(Instance* c) {
    if (c->closed || c->readOp.pending || c->paused) return;
    if (book.RoomToRead(c)) StartRead(c);
  }

  void StartRead(Instance* c) {
    if (c->closed || c->readOp.pending) return;
    c->readOp.ov = OVERLAPPED{};
    if (!::ReadFile(c->pipe, c->chunk.data(), static_cast<DWORD>(c->chunk.size()), nullptr,
                    &c->readOp.ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      const DWORD error = ::GetLastError();
      Close(c, error == ERROR_BROKEN_PIPE
                   ? (c->in.empty() ? "closed by the client" : "closed by the client mid-frame")
                   : "read error");
      return;
    }
    c->readOp.pending = true;  // a completion is queued, whether it finished at once or not
  }

  void StartWrite(Instance* c) {
    if (c->closed || c->writeOp.pending) return;
    const std::size_t left = std::min<std::size_t>(c->out.size() - c->outDone, 1u << 20);
    c->writeOp.ov = OVERLAPPED{};
    if (!::WriteFile(c->pipe, c->out.data() + c->outDone, static_cast<DWORD>(left), nullptr,
                     &c->writeOp.ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      Close(c, "write error");
      return;
    }
    c->writeOp.pending = true;
  }

  void OnRead(Instance* c, BOOL ok, DWORD bytes, DWORD error) {
    if (c->closed) return;
    if (!ok) {
      Close(c, error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
                   ? (c->in.empty() ? "closed by the client" : "closed by the client mid-frame")
                   : "read error");
      return;
    }
    const std::size_t have = c->in.size();
    c->in.append(c->chunk.data(), bytes);  // within the room ReadMore made
    book.Recharge(c);
    if (book.Received(c, have)) Pump(c);
  }

  void OnWrite(Instance* c, BOOL ok, DWORD bytes) {
    if (c->closed) return;
    if (!ok) {
      Close(c, "write error");
      return;
    }
    c->outDone += bytes;
    c->lastActivity = Clock::now();
    if (c->outDone < c->out.size()) {
      StartWrite(c);
      return;
    }
    c->out.clear();
    c->outDone = 0;
    book.Trim(c);
    Pump(c);
  }

  bool SendReply(Instance* c, const Reply& reply) {
    const bool encoded = Wire::EncodeReplyFrame(reply.status, reply.text, &c->out);
    book.Recharge(c);
    if (!encoded) {
      // Only a reply of more than 64 MiB could fail; none of ours is that long.
      LogError("a reply too long to send; " + Describe(*c) + " closed");
      Close(c, "reply too long");
      return false;
    }
    c->outDone = 0;
    StartWrite(c);
    return !c->closed;
  }

  // Takes the whole request that has arrived, answers it here or hands it to the storage
  // thread; then waits for the client's next bytes, unless a reply is on its way or the
  // request is with the storage thread.
  // Takes the first frame (of frameSize bytes) out of the connection's input.
  void TakeFrame(Instance* c, std::size_t frameSize) {
    c->in.erase(0, frameSize);
    c->tokens = c->in.empty() ? 0 : CountTokens(c->in);
    book.Trim(c);
  }

  void Pump(Instance* c) {
    if (c->closed || c->busy || c->paused || !c->out.empty()) return;
    if (!stopping && c->in.size() >= Wire::kFrameHeaderSize) {
      const std::uint32_t length = Wire::GetUint32(c->in.data());
      if (c->in.size() - Wire::kFrameHeaderSize >= length) {
        Wire::RequestView request;
        const std::string_view body(c->in.data() + Wire::kFrameHeaderSize, length);
        if (!Wire::DecodeRequest(body, &request)) {
          LogWarning(Describe(*c) + " sent a malformed request");
          Close(c, "malformed request");
          return;
        }
        const std::size_t frameSize = Wire::kFrameHeaderSize + length;
        std::size_t cost = 0;
        const auto admission =
            book.Admit(c, request.command.size(), length <= kSmallRequest, &cost);
        if (admission == Book::Admission::kRefused) {
          TakeFrame(c, frameSize);
          c->lastActivity = Clock::now();
          SendReply(c, handler->RejectionReply(RequestHandler::Rejection::kOverBudget));
          return;  // the write's completion pumps on
        }
        if (admission == Book::Admission::kWait) return;
        // Strictly, as on Linux: two different byte strings must never become one name.
        std::wstring command;
        const bool wellFormed = Zelvo::Text::DecodeUtf8(request.command, &command);
        const bool toStorage = wellFormed && handler->NeedsStorage(c->client, command);
        // The storage thread keeps parts of the command as they arrived.
        std::string received;
        if (toStorage) received.assign(request.command);
        TakeFrame(c, frameSize);
        c->lastActivity = Clock::now();
        if (!wellFormed) {
          SendReply(c, handler->RejectionReply(RequestHandler::Rejection::kInvalidText));
          return;  // the write's completion pumps on
        }
        if (!toStorage) {
          SendReply(c, handler->Handle(&c->client, command));
          return;  // the write's completion pumps on
        }
        c->busy = true;
        auto job = std::make_unique<Job>();
        job->key = c->key;
        job->client = &c->client;
        job->command = std::move(command);
        job->received = std::move(received);
        job->cost = cost;
        book.Started(cost);
        {
          std::lock_guard<std::mutex> lock(mutex);
          pending.push_back(std::move(job));
        }
        wakeStorage.notify_one();
        return;
      }
    }
    if (!stopping) ReadMore(c);
  }

  void CollectFinished() {
    std::vector<std::unique_ptr<Job>> done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.swap(finished);
    }
    for (auto& job : done) {
      book.Finished(job->cost);
      auto it = instances.find(job->key);
      if (it == instances.end()) continue;
      Instance* c = it->second.get();
      c->busy = false;
      if (c->closed) continue;
      book.Served(c);
      Serve(c, [&] {
        const Reply reply = std::move(job->reply);
        job.reset();  // its command goes before the reply frame is made
        SendReply(c, reply);
      });
    }
    book.ResumePaused();
  }

  DWORD WaitMs(Clock::time_point now) const {
    Clock::time_point next = book.NextIdleCheck();
    if (!stopping && listening < kListening) next = std::min(next, resumeCreate);
    if (stopping) next = std::min(next, drainDeadline);
    if (next == Clock::time_point::max()) return INFINITE;
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<DWORD>(std::min<long long>(ms, 60000));
  }

  void Dispatch(const OVERLAPPED_ENTRY& entry) {
    if (entry.lpCompletionKey == kWakeKey) {
      CollectFinished();
      return;
    }
    if (entry.lpCompletionKey != kPipeKey || entry.lpOverlapped == nullptr) return;
    Op* op = reinterpret_cast<Op*>(entry.lpOverlapped);
    Instance* c = op->owner;
    op->pending = false;
    DWORD bytes = 0;
    const BOOL ok = ::GetOverlappedResult(c->pipe, &op->ov, &bytes, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    Serve(c, [&] {
      switch (op->kind) {
        case OpKind::kConnect:
          if (c->closed) return;
          if (ok || error == ERROR_PIPE_CONNECTED) {
            OnConnected(c);
          } else {
            OnGoneBeforeTaken(c, error);
          }
          return;
        case OpKind::kRead:
          OnRead(c, ok, bytes, error);
          return;
        case OpKind::kWrite:
          OnWrite(c, ok, bytes);
          return;
      }
    });
  }

  // The storage thread, as in the Linux server.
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
          lock.unlock();
          served = !handler->Idle();
          continue;
        }
        if (pending.empty()) return;
        while (!pending.empty() && group.size() < options.maxGroup) {
          group.push_back(std::move(pending.front()));
          pending.pop_front();
        }
      }
      served = true;
      handler->BeginGroup();
      for (auto& job : group) {
        job->reply = handler->HandleReceived(job->client, job->command, job->received);
        std::string().swap(job->received);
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
      ::PostQueuedCompletionStatus(port, 0, kWakeKey, nullptr);
      handler->AfterGroup();
    }
  }

  void StopStorage() {
    if (!storageThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      storageStop = true;
    }
    wakeStorage.notify_all();
    storageThread.join();
  }

  // Closes every instance and waits (briefly) for their cancelled operations to come back,
  // so that no OVERLAPPED is freed while the system may still write to it.
  void CloseAll() {
    for (auto& [key, c] : instances) {
      Close(c.get(), "service stopping");
      c->busy = false;
    }
    const auto until = Clock::now() + std::chrono::seconds(2);
    OVERLAPPED_ENTRY entries[64];
    for (;;) {
      Sweep();
      if (instances.empty() || Clock::now() >= until) break;
      ULONG n = 0;
      if (!::GetQueuedCompletionStatusEx(port, entries, 64, &n, 100, FALSE)) continue;
      for (ULONG i = 0; i < n; ++i) {
        if (entries[i].lpCompletionKey == kPipeKey && entries[i].lpOverlapped != nullptr) {
          reinterpret_cast<Op*>(entries[i].lpOverlapped)->pending = false;
        }
      }
    }
    // What is left has an operation the system never completed: leak it rather than free
    // memory that may still be written to.
    for (auto& [key, c] : instances) c.release();
    instances.clear();
  }
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeServer::~PipeServer() {
  state_->StopStorage();
  if (!state_->instances.empty()) state_->CloseAll();
}

const std::string& PipeServer::PipeName() const { return state_->pipeName; }

std::unique_ptr<PipeServer> PipeServer::Create(const std::string& pipeName, RequestHandler* handler,
                                               const ServerOptions& options, std::string* error) {
  auto state = std::make_unique<State>();
  state->pipeName = pipeName;
  state->widePipeName = Wire::FromUtf8(pipeName);
  state->handler = handler;
  state->options = options;
  if (state->options.maxGroup == 0) state->options.maxGroup = 1;
  state->ownUser = Wire::OwnUser();
  if (Wire::SidOf(state->ownUser) == nullptr) {
    *error = ErrorText("the user of this process", ::GetLastError());
    return nullptr;
  }
  state->security = Wire::CreatePipeSecurity(false, error);
  if (state->security == nullptr) return nullptr;
  state->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (state->port == nullptr) {
    *error = ErrorText("CreateIoCompletionPort", ::GetLastError());
    return nullptr;
  }
  state->firstInstance = state->CreateInstance(true);
  if (state->firstInstance == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // FILE_FLAG_FIRST_PIPE_INSTANCE: a name some process already serves gives
    // ERROR_ACCESS_DENIED (and a pipe whose every instance is taken ERROR_PIPE_BUSY).
    *error = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
                 ? "another zelvo-analyticsd already serves " + pipeName
                 : ErrorText("cannot create the pipe " + pipeName, e);
    return nullptr;
  }
  return std::unique_ptr<PipeServer>(new PipeServer(std::move(state)));
}

void PipeServer::Stop() noexcept {
  state_->stopRequested.store(true);
  ::PostQueuedCompletionStatus(state_->port, 0, kStopKey, nullptr);
}

bool PipeServer::Run(std::string* error) {
  State& s = *state_;
  s.Replenish(Clock::now());
  if (s.listening == 0 && !s.stopRequested.load()) {
    *error = "cannot wait for clients on " + s.pipeName;
    return false;
  }
  s.storageThread = std::thread([&s] { s.StorageLoop(); });

  bool ok = true;
  OVERLAPPED_ENTRY entries[64];
  for (;;) {
    const auto now = Clock::now();
    if (!s.stopping && s.stopRequested.load()) {
      s.stopping = true;
      s.drainDeadline = now + kDrainTime;
      LogInfo("stopping: " + std::to_string(s.clients) + " connection(s) open, " +
              std::to_string(s.book.InFlight()) + " request(s) in progress");
      // No more clients: the instances still waiting for one go.
      for (auto& [key, c] : s.instances) {
        if (c->waiting) s.Close(c.get(), "stopping");
      }
    }
    if (s.stopping && (s.book.Drained() || now >= s.drainDeadline)) break;
    s.Replenish(now);

    ULONG n = 0;
    if (!::GetQueuedCompletionStatusEx(s.port, entries, 64, &n, s.WaitMs(now), FALSE)) {
      const DWORD e = ::GetLastError();
      if (e != WAIT_TIMEOUT) {
        *error = ErrorText("GetQueuedCompletionStatusEx", e);
        ok = false;
        break;
      }
      n = 0;
    }
    for (ULONG i = 0; i < n; ++i) s.Dispatch(entries[i]);
    s.book.CheckIdle(Clock::now());
    s.Sweep();
    s.book.ResumePaused();
  }

  s.StopStorage();
  s.CloseAll();
  return ok;
}

}  // namespace Zelvo::Analytics::Daemon
