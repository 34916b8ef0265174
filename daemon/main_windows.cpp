// zelvo-analyticsd.exe: the local analytics service on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/commands/analytics_service.h"
#include "daemon/config/options.h"
#include "daemon/engine/memory_budget.h"
#include "daemon/engine/pipe_source.h"
#include "daemon/engine/server.h"
#include "daemon/forward/forwarder.h"
#include "daemon/forward/otlp.h"
#include "daemon/os/process.h"
#include "daemon/policy/policy.h"
#include "daemon/service_control_windows.h"
#include "daemon/storage/storage.h"
#include "daemon/store/database_lock.h"
#include "daemon/store/paths.h"
#include "log/log.h"
#include "platform/calendar.h"
#include "platform/os_info.h"
#include "platform/system_error.h"
#include "protocol/markers.h"
#include "rpc/endpoint.h"
#include "rpc/pipe_security_windows.h"
#include "rpc/transport.h"
#include "text/utf8.h"
#include "util/windows_argument.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0.0.0"
#endif

namespace Daemon = Zelvo::Analytics::Daemon;
namespace Wire = Zelvo::Parlen::Wire;
using Zelvo::Analytics::Util::QuoteWindowsArgument;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The value of this user's Run key that starts the service at logon.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"ZelvoAnalyticsService";
// Given to the detached copy of the service: the handle it reports its start on.
constexpr char kReadyOption[] = "--detached-ready=";

std::atomic<Daemon::Server*> g_server{nullptr};

BOOL WINAPI OnConsoleControl(DWORD) {
  Daemon::Server* server = g_server.load();
  if (server != nullptr) server->Stop();
  return TRUE;
}

// The event that --stop sets: named after the pipe, in this session's namespace.
std::wstring StopEventName(const std::string& pipeName) {
  std::wstring tail =
      Zelvo::Text::DecodeUtf8Replacing(pipeName.substr(pipeName.find_last_of('\\') + 1));
  for (wchar_t& c : tail) {
    if (c == L'\\') c = L'_';
  }
  return L"Local\\ZelvoAnalyticsStop." + tail;
}

void CALLBACK OnStopEvent(void*, BOOLEAN) { OnConsoleControl(CTRL_BREAK_EVENT); }

void Fail(const std::string& text) { std::fprintf(stderr, "zelvo-analyticsd: %s\n", text.c_str()); }

std::string UsageText() {
  return "Usage: zelvo-analyticsd [OPTION]...\n"
         "The local analytics service: receives the data classes, events and consent changes of\n"
         "the applications that use the Zelvo analytics library, and stores them in SQLite.\n"
         "It serves the pipe \\\\.\\pipe\\ZelvoAnalyticsRpcEndpoint (\\\\.\\pipe\\PREFIX."
         "ZelvoAnalyticsRpcEndpoint\n"
         "when PARLEN_RPC_PIPE_PREFIX is set) for the applications of this user.\n"
         "\n"
         "  --db FILE              the database (default:\n"
         "                         %LOCALAPPDATA%\\ZelvoAnalytics\\analytics.db)\n"
         "  --policy FILE          the policy (JSON; see docs/policy.md); without one every\n"
         "                         application of this user is admitted\n"
         "  --foreground           stay in the console and log to stderr (otherwise the service\n"
         "                         detaches and logs to the log file)\n"
         "  --log-file FILE        the log file when detached (default:\n"
         "                         %LOCALAPPDATA%\\ZelvoAnalytics\\zelvo-analyticsd.log)\n"
         "  --log-level LEVEL      error, warning, info (default) or debug\n"
         "  --idle-timeout-ms N    close connections idle for N milliseconds (default 30000)\n"
         "  --max-connections N    clients served at once (default 1024)\n" +
         Daemon::LimitsUsage() + Daemon::ForwardingUsage(Daemon::ForwardingAvailable()) +
         "  --install-autostart    start the service at logon for this user, with the other\n"
         "                         options given, and exit\n"
         "  --uninstall-autostart  no longer start it at logon, and exit\n"
         "  --install-service      register it as the Windows service ZelvoAnalytics "
         "(LocalSystem,\n"
         "                         started with Windows; database and log in\n"
         "                         %ProgramData%\\ZelvoAnalytics\\ unless --db and --log-file are\n"
         "                         given), with the other options given, and exit (start it with\n"
         "                         sc start ZelvoAnalytics, or it starts with Windows)\n"
         "                         (as administrator)\n"
         "  --uninstall-service    stop and remove that service, and exit\n"
         "  --stop                 stop the service of this pipe (it answers the requests in\n"
         "                         progress first) and wait until it has ended\n"
         "  --help                 show this text and exit\n"
         "  --version              show the version and exit\n";
}

// This process's arguments, UTF-8.
std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(Zelvo::Text::EncodeUtf8Replacing(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::wstring OwnExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

// Creates the folder that holds path, and its missing parents. The new folders inherit the
// security of their parent (%LOCALAPPDATA% is this user's alone).
bool MakeParentDirectories(const std::string& path, std::string* error) {
  const std::wstring wide = Zelvo::Text::DecodeUtf8Replacing(path);
  const auto last = wide.find_last_of(L"\\/");
  if (last == std::wstring::npos || last == 0) return true;
  const std::wstring dir = wide.substr(0, last);
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != L'\\' && dir[i] != L'/') continue;
    const std::wstring part = dir.substr(0, i);
    // Skip "C:", "\\server\share" and the like: they exist or cannot be made.
    if (part.empty() || part.back() == L':' || part.size() <= 2) continue;
    if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      const DWORD attributes = ::GetFileAttributesW(part.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) continue;  // a share root, say
      *error = Zelvo::Analytics::Platform::SystemErrorText(
          "cannot create " + Zelvo::Text::EncodeUtf8Replacing(part),
          static_cast<int>(::GetLastError()));
      return false;
    }
  }
  return true;
}

// What the Run key would start must be able to start: the policy readable and valid, and
// every path absolute (the service is started at logon in another working folder).
bool CheckAutostart(const Daemon::Options& options, std::string* error) {
  for (const std::string* path : {&options.policy, &options.database, &options.logFile}) {
    if (!path->empty() && Daemon::AbsolutePath(*path) != *path) {
      *error = *path + ": give an absolute path; the service starts at logon in another folder";
      return false;
    }
  }
  Daemon::Policy policy;
  if (!options.policy.empty() && !Daemon::LoadPolicyFile(options.policy, &policy, error)) {
    *error = "policy " + options.policy + ": " + *error;
    return false;
  }
  return true;
}

bool InstallAutostart(const std::vector<std::string>& serviceArgs, std::string* error) {
  std::wstring command = QuoteWindowsArgument(OwnExecutable());
  for (const std::string& arg : serviceArgs)
    command += L" " + QuoteWindowsArgument(Zelvo::Text::DecodeUtf8Replacing(arg));
  const LSTATUS rc =
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    *error = Zelvo::Analytics::Platform::SystemErrorText(
        "cannot write HKEY_CURRENT_USER\\" + Zelvo::Text::EncodeUtf8Replacing(kRunKey),
        static_cast<int>(rc));
    return false;
  }
  std::printf("zelvo-analyticsd starts at logon: %s\n",
              Zelvo::Text::EncodeUtf8Replacing(command).c_str());
  return true;
}

bool UninstallAutostart(std::string* error) {
  const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    *error = Zelvo::Analytics::Platform::SystemErrorText(
        "cannot change HKEY_CURRENT_USER\\" + Zelvo::Text::EncodeUtf8Replacing(kRunKey),
        static_cast<int>(rc));
    return false;
  }
  std::printf("zelvo-analyticsd no longer starts at logon\n");
  return true;
}

// Why this service must not start: another process already serves pipeName (on Windows the
// first instance's flag refuses it too; Wine does not enforce that flag). Empty when none.
std::string OtherServerOf(const std::string& pipeName) {
  const std::wstring widePipe = Zelvo::Text::DecodeUtf8Replacing(pipeName);
  const HANDLE pipe =
      ::CreateFileW(widePipe.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  const std::string refusal = "another process already serves " + pipeName;
  if (pipe == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_PIPE_BUSY ? refusal + " (every instance busy)" : std::string();
  }
  const Wire::PipeServerProcess server = Wire::ServerOfPipe(pipe);
  ::CloseHandle(pipe);
  return refusal + " (process " + std::to_string(server.pid) + ", " +
         (server.program.empty() ? std::string("program unknown")
                                 : Zelvo::Text::EncodeUtf8Replacing(server.program)) +
         "); not starting beside it";
}

// Asks the service of pipeName to stop, and waits (up to 30 s) until its process has ended.
int StopService(const std::string& pipeName) {
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(pipeName).c_str());
  if (event == nullptr) {
    Fail("no zelvo-analyticsd serves " + pipeName);
    return kExitFailure;
  }
  // The service's process, from the pipe, to wait for.
  HANDLE process = nullptr;
  // (Every instance may be busy for a moment: wait, as clients do.)
  const std::wstring widePipe = Zelvo::Text::DecodeUtf8Replacing(pipeName);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pipe = ::CreateFileW(widePipe.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                         OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) break;
    ::WaitNamedPipeW(widePipe.c_str(), 100);
  }
  if (pipe != INVALID_HANDLE_VALUE) {
    ULONG pid = 0;
    if (::GetNamedPipeServerProcessId(pipe, &pid)) process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    ::CloseHandle(pipe);
  }
  ::SetEvent(event);
  ::CloseHandle(event);
  if (process != nullptr) {
    const DWORD waited = ::WaitForSingleObject(process, 30000);
    ::CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
      Fail("the service of " + pipeName + " has not ended within 30 s");
      return kExitFailure;
    }
  }
  return 0;
}

// Starts a copy of this program without a console, with the same arguments and the handle
// it reports on, and waits for its report: "ok" once it serves, or why it could not start.
int Detach(const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0) ||
      !::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    Fail(Zelvo::Analytics::Platform::SystemErrorText("CreatePipe",
                                                     static_cast<int>(::GetLastError())));
    return kExitFailure;
  }
  std::wstring command = QuoteWindowsArgument(OwnExecutable());
  for (std::size_t i = 1; i < args.size(); ++i)
    command += L" " + QuoteWindowsArgument(Zelvo::Text::DecodeUtf8Replacing(args[i]));
  command += L" " + Zelvo::Text::DecodeUtf8Replacing(kReadyOption) +
             std::to_wstring(reinterpret_cast<std::uintptr_t>(writeEnd));

  // Only the report pipe is handed down, not whatever else this process may inherit.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd,
                                  sizeof writeEnd, nullptr, nullptr)) {
    startup.lpAttributeList = attributes;
  }
  PROCESS_INFORMATION child{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      (startup.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags,
                                        nullptr, nullptr, &startup.StartupInfo, &child);
  const DWORD startError = ::GetLastError();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(writeEnd);
  if (!started) {
    ::CloseHandle(readEnd);
    Fail(Zelvo::Analytics::Platform::SystemErrorText("cannot start the service process",
                                                     static_cast<int>(startError)));
    return kExitFailure;
  }
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  std::string report;
  char buffer[512];
  DWORD n = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) report.append(buffer, n);
  ::CloseHandle(readEnd);
  if (report == "ok") return 0;
  Fail(report.empty() ? "the service ended while starting" : report);
  return kExitFailure;
}

// The detached copy's report to the process that started it, and where a failure to start is
// told: with someone waiting for the start (the process that detached this copy, or the
// service manager) in the log and in the report, else on the console.
class StartReport {
 public:
  StartReport(HANDLE handle, bool awaited) : handle_(handle), awaited_(awaited) {}
  ~StartReport() { Send(""); }
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  void Send(const std::string& text) {
    if (handle_ == nullptr) return;
    DWORD written = 0;
    if (!text.empty())
      ::WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }

  // Tells text as above; returns the exit status of a failure.
  int Failed(const std::string& text) {
    if (awaited_) {
      Daemon::LogError(text);
      Send(text);
    } else {
      Fail(text);
    }
    return kExitFailure;
  }

 private:
  HANDLE handle_;
  bool awaited_;
};

// The command line: the options common to every platform (daemon/config/options.h) and those
// of Windows alone.
struct CommandLine {
  std::vector<std::string> args;  // as given, the program first
  Daemon::Options options;
  std::vector<std::string> autostartArgs;  // the common options the Run key or service passes on
  bool installAutostart = false;
  bool uninstallAutostart = false;
  bool installService = false;
  bool uninstallService = false;
  bool underServiceManager = false;
  bool stop = false;
  HANDLE readyHandle = nullptr;  // the detached copy's, from kReadyOption
};

// The flags of Windows alone. They may stand anywhere among the common options, which are read
// as on every platform.
struct WindowsFlag {
  std::string_view name;
  bool CommandLine::*flag;
};
const WindowsFlag kWindowsFlags[] = {
    {"--install-autostart", &CommandLine::installAutostart},
    {"--uninstall-autostart", &CommandLine::uninstallAutostart},
    {"--install-service", &CommandLine::installService},
    {"--uninstall-service", &CommandLine::uninstallService},
    {Daemon::kServiceRunOption, &CommandLine::underServiceManager},
    {"--stop", &CommandLine::stop},
};

// Takes arg into *line when it is an option of Windows alone; false when it is not.
bool TakeWindowsOption(const std::string& arg, CommandLine* line) {
  for (const WindowsFlag& windowsFlag : kWindowsFlags) {
    if (arg != windowsFlag.name) continue;
    line->*windowsFlag.flag = true;
    return true;
  }
  if (arg.rfind(kReadyOption, 0) != 0) return false;
  line->readyHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(
      std::strtoull(arg.c_str() + sizeof kReadyOption - 1, nullptr, 10)));
  return true;
}

// What this service cannot do, and the installing options, which exclude each other. -1 to
// go on, else the exit status.
int CheckWindowsOptions(const CommandLine& line) {
  if (!line.options.metrics.empty()) {
    Fail("--metrics: the Windows service serves no metrics (it has no forwarding)");
    return kExitUsage;
  }
  if (!line.options.forwardNats.empty()) {
    Fail("--forward-nats: the Windows service has no NATS client; use --forward-otlp");
    return kExitUsage;
  }
  if (line.installAutostart + line.uninstallAutostart + line.installService +
          line.uninstallService >
      1) {
    Fail(
        "--install-autostart, --uninstall-autostart, --install-service and --uninstall-service "
        "exclude each other");
    return kExitUsage;
  }
  return -1;
}

// Reads this process's command line into *line. -1 to go on, else the exit status (help,
// version, a usage error).
int ReadCommandLine(CommandLine* line) {
  line->args = Arguments();
  std::vector<std::string> common{line->args.empty() ? std::string("zelvo-analyticsd")
                                                     : line->args[0]};
  for (std::size_t i = 1; i < line->args.size(); ++i) {
    const std::string& arg = line->args[i];
    if (TakeWindowsOption(arg, line)) continue;
    if (arg == "--endpoint-dir" || arg.rfind("--endpoint-dir=", 0) == 0) {
      Fail(
          "--endpoint-dir is for Unix sockets; on Windows set PARLEN_RPC_PIPE_PREFIX to serve "
          "another pipe\nTry 'zelvo-analyticsd --help'.");
      return kExitUsage;
    }
    common.push_back(arg);
    if (arg != "--foreground") line->autostartArgs.push_back(arg);
  }
  std::vector<const char*> argv;
  for (const std::string& a : common) argv.push_back(a.c_str());
  std::string error;
  switch (
      Daemon::ParseOptions(static_cast<int>(argv.size()), argv.data(), &line->options, &error)) {
    case Daemon::ParseOutcome::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case Daemon::ParseOutcome::kVersion:
      std::printf("zelvo-analyticsd %s\n", ZELVO_VERSION);
      return 0;
    case Daemon::ParseOutcome::kError:
      Fail(error + "\nTry 'zelvo-analyticsd --help'.");
      return kExitUsage;
    case Daemon::ParseOutcome::kRun:
      break;
  }
  return CheckWindowsOptions(*line);
}

// The options that act and exit: --stop, and installing or removing the autostart or the
// service. -1 when none is given, else the exit status.
int RunOneShot(const CommandLine& line, const std::string& pipeName) {
  if (line.stop) return StopService(pipeName);
  std::string error;
  if ((line.installAutostart || line.installService) && !CheckAutostart(line.options, &error)) {
    Fail(error + "; nothing written");
    return kExitUsage;
  }
  bool done = false;
  if (line.installService) {
    done = Daemon::InstallWindowsService(OwnExecutable(), line.autostartArgs,
                                         !line.options.database.empty(),
                                         !line.options.logFile.empty(), &error);
  } else if (line.uninstallService) {
    done = Daemon::UninstallWindowsService(&error);
  } else if (line.installAutostart) {
    done = InstallAutostart(line.autostartArgs, &error);
  } else if (line.uninstallAutostart) {
    done = UninstallAutostart(&error);
  } else {
    return -1;
  }
  if (done) return 0;
  Fail(error);
  return kExitFailure;
}

// What the service holds while it serves (destroyed in reverse: the forwarder first, the
// database's lock last).
struct Held {
  std::string database;
  Daemon::Policy policy;
  std::unique_ptr<Daemon::DatabaseLock> databaseLock;
  std::unique_ptr<Daemon::Storage> storage;
  std::unique_ptr<Daemon::Forwarder> forwarder;
};

// The log (the log file when detached, else stderr), the policy, and the database held by
// this instance alone, with no other process serving pipeName. -1 to go on, else the exit
// status.
int Prepare(const Daemon::Options& options, const std::string& pipeName, StartReport* report,
            Held* held) {
  std::string logFile = options.logFile;
  if (!options.foreground && logFile.empty()) logFile = Daemon::DefaultLogPath();
  held->database = options.database.empty() ? Daemon::DefaultDatabasePath() : options.database;
  if (held->database.empty() || (!options.foreground && logFile.empty())) {
    Fail("LOCALAPPDATA is not set; use --db and --log-file");
    return kExitUsage;
  }
  std::string error;
  if (!options.foreground) {
    if (!MakeParentDirectories(logFile, &error)) return report->Failed(error);
    if (!Daemon::ConfigureLogFile(logFile, options.logLevel, &error)) return report->Failed(error);
  } else {
    Daemon::ConfigureLog(Daemon::LogSink::kStderr, options.logLevel);
  }
  if (!options.policy.empty() && !Daemon::LoadPolicyFile(options.policy, &held->policy, &error)) {
    return report->Failed("policy " + options.policy + ": " + error);
  }
  if (!MakeParentDirectories(held->database, &error)) return report->Failed(error);
  // One service per database, whatever pipe it serves.
  held->databaseLock = Daemon::DatabaseLock::Acquire(held->database, &error);
  if (!held->databaseLock) return report->Failed(error);
  if (const std::string other = OtherServerOf(pipeName); !other.empty()) {
    return report->Failed(other);
  }
  return -1;
}

Daemon::ServiceEnvironment EnvironmentOf(const Daemon::Options& options,
                                         Daemon::DatabaseLock* lock) {
  Daemon::ServiceEnvironment environment;
  environment.executableOf = Daemon::ProcessExecutable;
  environment.machineId = Zelvo::Analytics::Platform::MachineId();
  environment.keptForReuse = Daemon::KeptForReuse(options.maxMemoryMb * 1024 * 1024);
  environment.maxDbMb = options.maxDbMb;
  environment.keepDays = options.keepDays;
  // Retention deletes only forwarded records while there is a forwarder.
  environment.forwarding = !options.forwardOtlp.empty();
  environment.publishWriteState = [lock](const std::string& state) {
    lock->RecordWriteState(state);
  };
  return environment;
}

// The database and, with --forward-otlp, the outbox forwarder over OTLP/HTTP (WinHTTP; it
// does not wait for the network). False and *error when either cannot start.
bool OpenStorage(const Daemon::Options& options, Daemon::ServiceEnvironment* environment,
                 Held* held, std::string* error) {
  const std::wstring startTime =
      Zelvo::Analytics::Platform::UtcTimeText(environment->clock->NowSeconds());
  held->storage = Daemon::Storage::Open(held->database, startTime, error);
  if (!held->storage) return false;
  if (options.forwardOtlp.empty()) return true;
  Daemon::OtlpForwardSettings otlp;
  otlp.url = options.forwardOtlp;
  otlp.policy = held->policy.forward;
  otlp.machineId = Zelvo::Text::EncodeUtf8Replacing(
      held->policy.device.serialNumber.value_or(environment->machineId));
  otlp.database = held->database;
  otlp.osType = "windows";
  otlp.version = ZELVO_VERSION;
  held->forwarder = Daemon::StartOtlpForwarder(otlp, error);
  if (!held->forwarder) {
    *error = "forwarding: " + *error;
    return false;
  }
  Daemon::Forwarder* forwarder = held->forwarder.get();
  environment->forwardRecordLimit = [forwarder] { return forwarder->MaxRecordBytes(); };
  return true;
}

// The event that --stop sets, from any process of this user, watched: it stops the server.
// Returns the wait to unregister (null when --stop cannot reach this service, which is
// logged).
HANDLE WatchStopEvent(const std::string& pipeName) {
  std::string error;
  PSECURITY_DESCRIPTOR eventSecurity = Wire::CreatePipeSecurity(false, &error);
  SECURITY_ATTRIBUTES eventAttributes{sizeof eventAttributes, eventSecurity, FALSE};
  const HANDLE stopEvent = ::CreateEventW(eventSecurity != nullptr ? &eventAttributes : nullptr,
                                          TRUE, FALSE, StopEventName(pipeName).c_str());
  if (eventSecurity != nullptr) ::LocalFree(eventSecurity);
  HANDLE stopWait = nullptr;
  if (stopEvent == nullptr ||
      !::RegisterWaitForSingleObject(&stopWait, stopEvent, OnStopEvent, nullptr, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    Daemon::LogWarning(Zelvo::Analytics::Platform::SystemErrorText(
        "zelvo-analyticsd --stop cannot reach this service", static_cast<int>(::GetLastError())));
    stopWait = nullptr;
  }
  return stopWait;
}

// Serves pipeName until stopped (Ctrl+C, --stop, the service manager); reports the start.
int Serve(const Daemon::Options& options, const std::string& pipeName, Held* held,
          StartReport* report, Daemon::ServiceControlSession* serviceManager) {
  Daemon::ServiceEnvironment environment = EnvironmentOf(options, held->databaseLock.get());
  std::string error;
  if (!OpenStorage(options, &environment, held, &error)) return report->Failed(error);
  Daemon::AnalyticsService service(std::move(held->policy), held->storage.get(), environment);
  service.RecordLimitsWith(held->storage.get());  // for the database's readers
  std::unique_ptr<Daemon::EventSource> pipe = Daemon::MakePipeSource(pipeName, &error);
  if (!pipe) return report->Failed(error);
  auto server =
      std::make_unique<Daemon::Server>(std::move(pipe), &service, Daemon::ServerOptionsOf(options));

  g_server = server.get();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const HANDLE stopWait = WatchStopEvent(pipeName);
  Daemon::LogInfo(
      "zelvo-analyticsd " ZELVO_VERSION " serving " + pipeName + ", database " + held->database +
      (options.policy.empty() ? std::string(", no policy (every application of this user)")
                              : ", policy " + options.policy) +
      ", memory budget " + std::to_string(options.maxMemoryMb) + " MiB");
  report->Send("ok");
  serviceManager->Running();

  const bool served = server->Run(&error);
  if (stopWait != nullptr) ::UnregisterWaitEx(stopWait, INVALID_HANDLE_VALUE);
  g_server = nullptr;
  if (held->forwarder) held->forwarder->Stop();
  if (!served) {
    Daemon::LogError(error);
    return kExitFailure;
  }
  Daemon::LogInfo("stopped");
  return 0;
}

}  // namespace

int main() {
  CommandLine line;
  if (const int status = ReadCommandLine(&line); status >= 0) return status;
  const std::string pipeName = Wire::EndpointAddress(
      Zelvo::Text::EncodeUtf8Replacing(Zelvo::Analytics::Protocol::kEndpointName));
  if (const int status = RunOneShot(line, pipeName); status >= 0) return status;

  if (!line.options.foreground && line.readyHandle == nullptr && !line.underServiceManager) {
    return Detach(line.args);
  }
  StartReport report(line.readyHandle, line.readyHandle != nullptr || line.underServiceManager);
  Daemon::ServiceControlSession serviceManager;
  std::string error;
  if (line.underServiceManager && !serviceManager.Connect(StopEventName(pipeName), &error)) {
    Fail(error);
    return kExitUsage;
  }
  Held held;
  if (const int status = Prepare(line.options, pipeName, &report, &held); status >= 0) {
    return status;
  }
  return Serve(line.options, pipeName, &held, &report, &serviceManager);
}
