// The Windows side of the end-to-end helpers: zelvo-analyticsd.exe started with
// CreateProcessW beside the test, on a pipe-name prefix of its own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "rpc/endpoint.h"
#include "rpc/transport.h"
#include "tests/service_process.h"
#include "text/utf8.h"
#include "util/windows_argument.h"

namespace ZelvoE2E {

namespace Wire = Zelvo::Parlen::Wire;
using Zelvo::Analytics::Util::QuoteWindowsArgument;

namespace {

std::wstring Wide(const std::string& text) { return Zelvo::Text::DecodeUtf8Replacing(text); }

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// The folder of this test's executable, where the build puts every program.
std::string BinaryDirectory() {
  const std::wstring self = ModulePath();
  return Zelvo::Text::EncodeUtf8Replacing(self.substr(0, self.find_last_of(L"\\/")));
}

// Starts argv with standard error appended to errPath (when not empty), in a process group
// of its own so that a CTRL_BREAK_EVENT reaches it alone. nullptr when it cannot start.
HANDLE Spawn(const std::vector<std::string>& argv, const std::string& errPath, DWORD* pid) {
  std::wstring command;
  for (const std::string& a : argv)
    command += (command.empty() ? L"" : L" ") + QuoteWindowsArgument(Wide(a));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = INVALID_HANDLE_VALUE;
  if (!errPath.empty()) {
    err = ::CreateFileW(Wide(errPath).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = err != INVALID_HANDLE_VALUE ? err : ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = err != INVALID_HANDLE_VALUE ? err : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                       nullptr, nullptr, &startup, &info);
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (!started) return nullptr;
  ::CloseHandle(info.hThread);
  *pid = info.dwProcessId;
  return info.hProcess;
}

// The exit code, or -1 when it did not end within timeout (it is then terminated).
int WaitProcess(HANDLE process, std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 255);
    ::WaitForSingleObject(process, INFINITE);
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, base);
  const std::wstring path = std::wstring(base) + L"zelvo-e2e-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64());
  if (::CreateDirectoryW(path.c_str(), nullptr)) path_ = Zelvo::Text::EncodeUtf8Replacing(path);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Wide(path_)), ignored);
}

std::string ServiceBinary() { return BinaryDirectory() + "\\zelvo-analyticsd.exe"; }

std::string SelfExecutable() {
  // As the service reports a client: the final path of the image.
  const std::wstring self = ModulePath();
  const HANDLE file = ::CreateFileW(self.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Zelvo::Text::EncodeUtf8Replacing(self);
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(file);
  if (n == 0 || n >= path.size()) return Zelvo::Text::EncodeUtf8Replacing(self);
  path.resize(n);
  if (path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
  return Zelvo::Text::EncodeUtf8Replacing(path);
}

std::string OtherExecutable() {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  return Zelvo::Text::EncodeUtf8Replacing(std::wstring(system) + L"\\cmd.exe");
}

int RunProcess(const std::vector<std::string>& argv, std::string* errorOutput,
               std::chrono::milliseconds timeout) {
  std::string errPath;
  TempDir scratch;
  if (errorOutput) errPath = scratch.File("stderr.txt");
  DWORD pid = 0;
  const HANDLE process = Spawn(argv, errPath, &pid);
  if (process == nullptr) return -1;
  const int status = WaitProcess(process, timeout);
  ::CloseHandle(process);
  if (errorOutput) *errorOutput = ReadFile(errPath);
  return status;
}

const char* ServiceProcess::EndpointVariable() { return "PARLEN_RPC_PIPE_PREFIX"; }

// A pipe name of this service's own, from its directory's unique name.
std::string ServiceProcess::EndpointValue() const {
  const auto slash = dir_.find_last_of("\\/");
  return dir_.substr(slash == std::string::npos ? 0 : slash + 1);
}

std::string ServiceProcess::SocketPath() const {
  return Wire::PipeNameFrom(EndpointValue(), "ZelvoAnalyticsRpcEndpoint");
}

std::vector<std::string> ServiceProcess::EndpointArguments() const { return {}; }

std::chrono::seconds ServiceProcess::StartTimeout() { return std::chrono::seconds(20); }

bool ServiceProcess::Launch(const std::vector<std::string>& argv) {
  DWORD pid = 0;
  process_ = Spawn(argv, LogPath(), &pid);
  if (process_ == nullptr) return false;
  pid_ = static_cast<pid_t>(pid);
  return true;
}

bool ServiceProcess::Ended() {
  if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  return true;
}

bool ServiceProcess::Answers() const {
  std::unique_ptr<Wire::Connection> probe;
  return Wire::Connect(SocketPath(), Wire::Deadline::After(std::chrono::milliseconds(500)),
                       &probe) == Wire::ConnectStatus::kOk;
}

int ServiceProcess::Stop() {
  if (pid_ <= 0) return -1;
  // What a user runs to stop it (the environment names the pipe).
  int status = -1;
  if (RunProcess({ServiceBinary(), "--stop"}) == 0 &&
      ::WaitForSingleObject(process_, 20000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    status = static_cast<int>(code);
  } else {
    ::TerminateProcess(static_cast<HANDLE>(process_), 255);
    ::WaitForSingleObject(process_, INFINITE);
  }
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  return status;
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::TerminateProcess(static_cast<HANDLE>(process_), 255);
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
}

}  // namespace ZelvoE2E
