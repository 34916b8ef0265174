// The transport on Windows: a byte-mode named pipe \\.\pipe\[PREFIX.]NAME, with overlapped
// I/O so that every wait has a deadline and can be cancelled.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Windows headers after windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/pipe_security_windows.h"
#include "rpc/system_error.h"
#include "rpc/transport.h"
#include "rpc/wire.h"

namespace Zelvo::Parlen::Wire {
namespace {

std::string ErrorText(std::string_view what, DWORD error) {
  return SystemErrorText(what, static_cast<int>(error));
}

DWORD WaitMs(const Deadline& deadline) {
  const int ms = deadline.RemainingMs();
  return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

// Closes a handle at the end of a scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = nullptr) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

class PipeConnection final : public Connection {
 public:
  PipeConnection(HANDLE pipe, HANDLE ioEvent, HANDLE cancelEvent)
      : pipe_(pipe), ioEvent_(ioEvent), cancelEvent_(cancelEvent) {}
  ~PipeConnection() override {
    ::CloseHandle(pipe_);
    ::CloseHandle(ioEvent_);
    ::CloseHandle(cancelEvent_);
  }

  IoStatus WriteAll(std::string_view data, Deadline deadline) override {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
      DWORD done = 0;
      const IoStatus status = Transfer(false, const_cast<char*>(p), chunk, &done, deadline);
      if (status != IoStatus::kOk) return status == IoStatus::kClosed ? IoStatus::kBroken : status;
      p += done;
      left -= done;
    }
    return IoStatus::kOk;
  }

  IoStatus ReadSome(char* buffer, std::size_t size, std::size_t* got, Deadline deadline) override {
    *got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    for (;;) {
      DWORD done = 0;
      const IoStatus status = Transfer(true, buffer, want, &done, deadline);
      if (status != IoStatus::kOk) return status;
      if (done > 0) {
        *got = done;
        return IoStatus::kOk;
      }
      // A zero-byte write of the peer completes a read with nothing; read on.
    }
  }

  void Shutdown() override {
    shutdown_.store(true);
    ::SetEvent(cancelEvent_);
  }

 private:
  // One overlapped ReadFile or WriteFile, waited for until the deadline or Shutdown().
  IoStatus Transfer(bool read, char* data, DWORD size, DWORD* done, const Deadline& deadline) {
    if (shutdown_.load()) return IoStatus::kBroken;
    OVERLAPPED ov{};
    ov.hEvent = ioEvent_;
    ::ResetEvent(ioEvent_);
    const BOOL started = read ? ::ReadFile(pipe_, data, size, nullptr, &ov)
                              : ::WriteFile(pipe_, data, size, nullptr, &ov);
    if (!started) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) return FromError(error);
      HANDLE events[2] = {ioEvent_, cancelEvent_};
      const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, WaitMs(deadline));
      if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_, &ov);
        // The operation may have finished meanwhile; then its bytes count.
        if (::GetOverlappedResult(pipe_, &ov, done, TRUE)) return IoStatus::kOk;
        return woke == WAIT_TIMEOUT ? IoStatus::kTimedOut : IoStatus::kBroken;
      }
    }
    if (!::GetOverlappedResult(pipe_, &ov, done, TRUE)) return FromError(::GetLastError());
    return IoStatus::kOk;
  }

  IoStatus FromError(DWORD error) const {
    if (shutdown_.load()) return IoStatus::kBroken;
    switch (error) {
      case ERROR_BROKEN_PIPE:
      case ERROR_PIPE_NOT_CONNECTED:
      case ERROR_NO_DATA:
        return IoStatus::kClosed;
      default:
        return IoStatus::kBroken;
    }
  }

  const HANDLE pipe_;
  const HANDLE ioEvent_;
  const HANDLE cancelEvent_;
  std::atomic<bool> shutdown_{false};
};

std::unique_ptr<Connection> WrapPipe(HANDLE pipe) {
  ScopedHandle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io.Valid() || !cancel.Valid()) {
    ::CloseHandle(pipe);
    return nullptr;
  }
  return std::make_unique<PipeConnection>(pipe, io.Release(), cancel.Release());
}

// Whether the server of a connected pipe runs as this user or as LocalSystem, as far as
// Windows lets a client find out. First the server process's token; when that is closed to
// us (as it is for a LocalSystem service seen from an ordinary user), the owner of the pipe
// object, which only the server's own identity (or, for an elevated server, the
// Administrators group) can be. Where the platform offers neither answer (some Wine
// versions), the check is skipped.
bool ServerIsTrusted(HANDLE pipe) {
  std::vector<BYTE> own = OwnUser();
  PSID ownSid = SidOf(own);
  if (ownSid == nullptr) return false;

  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(pipe, &pid)) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
      HANDLE token = nullptr;
      const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
      ::CloseHandle(process);
      if (opened) {
        std::vector<BYTE> server = TokenUserOf(token);
        ::CloseHandle(token);
        PSID serverSid = SidOf(server);
        if (serverSid == nullptr) return false;
        return ::EqualSid(serverSid, ownSid) || ::IsWellKnownSid(serverSid, WinLocalSystemSid);
      }
    }
  } else if (::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED ||
             ::GetLastError() == ERROR_NOT_SUPPORTED) {
    return true;
  }

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  if (result == ERROR_CALL_NOT_IMPLEMENTED || result == ERROR_NOT_SUPPORTED) return true;
  if (result != ERROR_SUCCESS) return false;
  const bool trusted = owner != nullptr &&
                       (::EqualSid(owner, ownSid) || ::IsWellKnownSid(owner, WinLocalSystemSid) ||
                        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  ::LocalFree(descriptor);
  return trusted;
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, PSECURITY_DESCRIPTOR descriptor, HANDLE stop)
      : name_(std::move(name)), descriptor_(descriptor), stop_(stop) {}

  ~PipeListener() override {
    Shutdown();
    ::CloseHandle(stop_);
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }

  // Creates an instance of the pipe; the first one of the name must be ours.
  HANDLE CreateInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return ::CreateNamedPipeW(
        name_.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0,
        descriptor_ != nullptr ? &attributes : nullptr);
  }

  void SetSpare(HANDLE spare) { spare_ = spare; }

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      // Declared before the pipe, so the instance is closed before Shutdown() hears of it.
      ListeningInstance counted(this);
      ScopedHandle pipe;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_) return nullptr;
        pipe.Reset(spare_ != nullptr ? spare_ : CreateInstance(false));
        spare_ = nullptr;
        if (pipe.Valid()) counted.Count();
      }
      if (!pipe.Valid()) {
        // Out of resources for now: wait a little, unless we are told to stop.
        if (::WaitForSingleObject(stop_, 50) == WAIT_OBJECT_0) return nullptr;
        continue;
      }
      ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.Valid()) return nullptr;
      OVERLAPPED ov{};
      ov.hEvent = event.Get();
      Register(event.Get(), true);
      bool connected = false;
      if (::ConnectNamedPipe(pipe.Get(), &ov)) {
        connected = true;
      } else {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
          // The client came before we asked (and may have gone again: then the connection
          // reads its end at once, and still counts as one).
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE events[2] = {event.Get(), stop_};
          const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
          DWORD ignored = 0;
          if (woke == WAIT_OBJECT_0) {
            connected = ::GetOverlappedResult(pipe.Get(), &ov, &ignored, FALSE) != FALSE ||
                        ::GetLastError() == ERROR_NO_DATA;
          } else {
            ::CancelIoEx(pipe.Get(), &ov);
            ::GetOverlappedResult(pipe.Get(), &ov, &ignored, TRUE);
          }
        }
        // Anything else drops this instance.
      }
      Register(event.Get(), false);
      if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return nullptr;
      if (!connected) continue;
      {
        // Keep an instance that clients can find while this one is busy.
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_ == nullptr && !shutDown_) spare_ = CreateInstance(false);
        if (spare_ == INVALID_HANDLE_VALUE) spare_ = nullptr;
      }
      std::unique_ptr<Connection> connection = WrapPipe(pipe.Release());
      if (connection) return connection;
    }
  }

  bool HasWaitingClients() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An instance that still listens fails PeekNamedPipe with ERROR_PIPE_LISTENING; one that
    // a client connected to answers it.
    if (spare_ != nullptr && (::PeekNamedPipe(spare_, nullptr, 0, nullptr, nullptr, nullptr) ||
                              ::GetLastError() != ERROR_PIPE_LISTENING)) {
      return true;  // a client came (and perhaps went)
    }
    for (HANDLE event : waiting_) {
      if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
    }
    return false;
  }

  // Stops listening. Returns once no instance of ours listens any more (or after a short
  // grace time), so a client that connects afterwards finds nobody rather than an instance
  // about to be closed under it.
  void Shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
    ::SetEvent(stop_);
    if (spare_ != nullptr) ::CloseHandle(spare_);
    spare_ = nullptr;
    idle_.wait_for(lock, std::chrono::seconds(2), [this] { return listening_ == 0; });
  }

 private:
  // Counts an instance that Accept() holds, from its creation until it is closed or handed
  // over as a connection.
  class ListeningInstance {
   public:
    explicit ListeningInstance(PipeListener* owner) : owner_(owner) {}
    ~ListeningInstance() {
      if (!counted_) return;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      --owner_->listening_;
      owner_->idle_.notify_all();
    }
    ListeningInstance(const ListeningInstance&) = delete;
    ListeningInstance& operator=(const ListeningInstance&) = delete;
    // Called with the owner's mutex held.
    void Count() {
      ++owner_->listening_;
      counted_ = true;
    }

   private:
    PipeListener* owner_;
    bool counted_ = false;
  };

  void Register(HANDLE event, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (add) {
      waiting_.push_back(event);
    } else {
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), event), waiting_.end());
    }
  }

  const std::wstring name_;
  const PSECURITY_DESCRIPTOR descriptor_;
  const HANDLE stop_;
  std::mutex mutex_;
  HANDLE spare_ = nullptr;       // an instance nobody waits on yet
  std::vector<HANDLE> waiting_;  // events of the instances Accept() waits on
  bool shutDown_ = false;
  int listening_ = 0;             // instances that Accept() holds
  std::condition_variable idle_;  // signalled when listening_ drops
};

}  // namespace

PipeServerProcess ServerOfPipe(HANDLE pipe) {
  PipeServerProcess server;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return server;
  server.pid = pid;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return server;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    path.resize(size);
    server.program = std::move(path);
  }
  ::CloseHandle(process);
  return server;
}

std::vector<BYTE> TokenUserOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID SidOf(std::vector<BYTE>& tokenUser) {
  return tokenUser.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

std::vector<BYTE> OwnUser() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  std::vector<BYTE> user = TokenUserOf(token);
  ::CloseHandle(token);
  return user;
}

PSECURITY_DESCRIPTOR CreatePipeSecurity(bool allowOtherUsers, std::string* error) {
  std::wstring sddl;
  if (allowOtherUsers) {
    // Full control for the system, administrators and the owner; read and write (but not
    // FILE_CREATE_PIPE_INSTANCE, so nobody else can add instances) for authenticated users.
    sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;0x12008b;;;AU)";
  } else {
    // Only this user and the system. The default security of a pipe would also let everyone
    // (and anonymous) open it for reading.
    std::vector<BYTE> own = OwnUser();
    PSID ownSid = SidOf(own);
    LPWSTR sidText = nullptr;
    if (ownSid == nullptr || !::ConvertSidToStringSidW(ownSid, &sidText)) {
      *error = ErrorText("the user of this process", ::GetLastError());
      return nullptr;
    }
    sddl = std::wstring(L"D:P(A;;GA;;;SY)(A;;GA;;;") + sidText + L")";
    ::LocalFree(sidText);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    *error = ErrorText("security descriptor", ::GetLastError());
    return nullptr;
  }
  return descriptor;
}

std::unique_ptr<Listener> Listener::Create(const std::string& address, const ListenOptions& options,
                                           std::string* error) {
  PSECURITY_DESCRIPTOR descriptor = CreatePipeSecurity(options.allowOtherUsers, error);
  if (descriptor == nullptr) return nullptr;
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    *error = ErrorText("CreateEvent", ::GetLastError());
    if (descriptor != nullptr) ::LocalFree(descriptor);
    return nullptr;
  }
  auto listener = std::make_unique<PipeListener>(FromUtf8(address), descriptor, stop);
  HANDLE first = listener->CreateInstance(true);
  if (first == INVALID_HANDLE_VALUE) {
    *error = ErrorText("CreateNamedPipe " + address, ::GetLastError());
    return nullptr;
  }
  listener->SetSpare(first);
  return listener;
}

// Whether the pipe's server is the program the rule names, or this process. Sets *why when
// it is not.
bool ServerIsTheProgram(HANDLE pipe, const ServerRule& rule, std::string* why) {
  if (rule.program.empty()) return true;
  const PipeServerProcess server = ServerOfPipe(pipe);
  if (server.pid == 0) {
    *why = ErrorText("the pipe's server process cannot be found out", ::GetLastError());
    return false;
  }
  if (server.pid == ::GetCurrentProcessId()) return true;
  auto lower = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
    return text;
  };
  const std::wstring file = lower(server.program.substr(server.program.find_last_of(L"\\/") + 1));
  const std::wstring wanted = lower(FromUtf8(rule.program));
  if (!server.program.empty() && (file == wanted || file == wanted + L".exe")) return true;
  *why = "the pipe's server (process " + std::to_string(server.pid) + ", " +
         (server.program.empty() ? std::string("its program cannot be read")
                                 : ToUtf8(server.program)) +
         ") is not " + rule.program + ".exe";
  return false;
}

ConnectStatus Connect(const std::string& address, Deadline deadline,
                      std::unique_ptr<Connection>* out, const ServerRule& rule) {
  out->reset();
  const std::wstring name = FromUtf8(address);
  HANDLE pipe;
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who we are but cannot act as us.
    // GENERIC_READ and FILE_WRITE_DATA are all a client needs; asking for more (GENERIC_WRITE
    // includes FILE_CREATE_PIPE_INSTANCE) would fail on pipes that grant just that.
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    switch (error) {
      case ERROR_PIPE_BUSY: {
        // Every instance is taken; the server makes another as soon as it takes a client.
        const DWORD ms = WaitMs(deadline);
        if (ms == 0) return ConnectStatus::kTimedOut;
        if (!::WaitNamedPipeW(name.c_str(), ms == INFINITE ? NMPWAIT_WAIT_FOREVER : ms) &&
            ::GetLastError() != ERROR_SEM_TIMEOUT) {
          ::Sleep(1);
        }
        continue;
      }
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_PATHNAME:
      case ERROR_INVALID_NAME:
        return ConnectStatus::kNoService;
      case ERROR_ACCESS_DENIED:
        return ConnectStatus::kAccessDenied;
      default:
        return ConnectStatus::kFailed;
    }
  }
  if (!ServerIsTrusted(pipe)) {
    ::CloseHandle(pipe);
    if (rule.refusal != nullptr) *rule.refusal = "the pipe's server runs as another user";
    return ConnectStatus::kAccessDenied;
  }
  std::string why;
  if (!ServerIsTheProgram(pipe, rule, &why)) {
    ::CloseHandle(pipe);
    if (rule.refusal != nullptr) *rule.refusal = why;
    return ConnectStatus::kAccessDenied;
  }
  *out = WrapPipe(pipe);
  return *out ? ConnectStatus::kOk : ConnectStatus::kFailed;
}

std::optional<std::string> ReadEnv(const char* name) {
  const std::wstring wideName = FromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return ToUtf8(value);
    }
    value.resize(length);  // the size needed, terminator included
  }
}

bool WriteEnv(const char* name, const std::optional<std::string>& value) {
  const std::wstring wideName = FromUtf8(name);
  const std::wstring wideValue = value ? FromUtf8(*value) : std::wstring();
  // The process environment, and the C runtime's copy of it for getenv() users.
  const BOOL set = ::SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
  ::_wputenv_s(wideName.c_str(), wideValue.c_str());
  return set != FALSE;
}

std::string EndpointAddress(std::string_view name) {
  return PipeNameFrom(ReadEnv("PARLEN_RPC_PIPE_PREFIX").value_or(""), name);
}

}  // namespace Zelvo::Parlen::Wire
