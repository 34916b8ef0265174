/*
 * Installs and removes the Windows service, and links a process that the service control manager
 * started to that manager. The link takes two threads: Connect() starts the dispatcher on a second
 * one and waits until ServiceMain has registered the control handler, while the main thread goes
 * on to serve. A stop request arrives on the dispatcher's thread and is passed on by setting a
 * named event. Both threads report through the shared g_control, under a mutex. Running() counts
 * only after a successful Connect(), and the session's destructor reports the end.
 */
#include "daemon/service_control_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>

#include "platform/system_error.h"
#include "rpc/transport.h"
#include "text/utf8.h"
#include "util/windows_argument.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;

constexpr wchar_t kDisplayName[] = L"Zelvo local analytics service";
constexpr wchar_t kDescription[] =
    L"Receives and stores the usage analytics of the applications that use the Zelvo "
    L"analytics library.";
// Both the longest wait in this code and the hint given to the manager for pending states.
constexpr DWORD kWaitMs = 30000;

std::string SystemError(const std::string& what, DWORD code) {
  return Platform::SystemErrorText(what, static_cast<int>(code));
}

// Closes a service manager handle when it goes.
struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  // A null handle is skipped, so the result of a failed open can be held here and tested
  // afterwards.
  ~ServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

// Waits until the service leaves pending, up to kWaitMs; its last status.
SERVICE_STATUS_PROCESS WaitWhilePending(SC_HANDLE service, DWORD pending) {
  // Zeroed, so if the first query fails the caller sees state 0, which is not SERVICE_STOPPED.
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // Asks before it sleeps, so a service that has already left the state costs no delay.
  for (DWORD waited = 0; waited <= kWaitMs; waited += 100) {
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) ||
        status.dwCurrentState != pending) {
      break;
    }
    ::Sleep(100);
  }
  return status;
}

// %ProgramData%\ZelvoAnalytics, made for the system and the administrators alone when missing.
bool PrepareDataFolder(std::wstring* folder, std::string* error) {
  const std::string base = Wire::ReadEnv("ProgramData").value_or("");
  if (base.empty()) {
    *error = "ProgramData is not set; give --db and --log-file";
    return false;
  }
  *folder = Zelvo::Text::DecodeUtf8Replacing(base) + L"\\ZelvoAnalytics";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // P keeps the entries of the parent folder from being inherited; OICI hands these two on to the
  // files and folders made inside.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr)) {
    *error = SystemError("the data folder's security", ::GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = ::CreateDirectoryW(folder->c_str(), &attributes);
  // Read before LocalFree, which may change the last error.
  const DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  if (!made && code != ERROR_ALREADY_EXISTS) {
    *error = SystemError("cannot create " + Zelvo::Text::EncodeUtf8Replacing(*folder), code);
    return false;
  }
  return true;
}

// The state the process reports to the manager, and the stop event it sets on a stop.
struct ControlState {
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // Kept between reports, because the checkpoint counts on from the previous one.
  SERVICE_STATUS status{};
  // Set before the dispatcher's thread exists, so OnControl reads it without the lock.
  std::wstring stopEventName;
  HANDLE started = nullptr;     // set once the manager called ServiceMain
  HANDLE dispatcher = nullptr;  // the thread in StartServiceCtrlDispatcherW
};
ControlState g_control;
std::mutex g_reportMutex;  // the main thread and the dispatcher's both report

// Sends the whole status each time. The checkpoint has to grow while a state is pending: the first
// SERVICE_START_PENDING sends 1, SERVICE_RUNNING resets it to 0, and a later SERVICE_STOP_PENDING
// sends 1 again.
void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  const std::lock_guard<std::mutex> lock(g_reportMutex);
  g_control.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_control.status.dwCurrentState = state;
  g_control.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_control.status.dwWin32ExitCode = exitCode;
  // The manager looks at this field only when the exit code is ERROR_SERVICE_SPECIFIC_ERROR.
  g_control.status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  g_control.status.dwWaitHint =
      state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? kWaitMs : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++g_control.status.dwCheckPoint;
  } else {
    g_control.status.dwCheckPoint = 0;
  }
  ::SetServiceStatus(g_control.statusHandle, &g_control.status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      // Reported before the event is set: the other way round, the main thread could report
      // SERVICE_STOPPED first and this would overwrite it.
      Report(SERVICE_STOP_PENDING);
      const HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, g_control.stopEventName.c_str());
      if (stop != nullptr) {
        ::SetEvent(stop);
        ::CloseHandle(stop);
      }
      return NO_ERROR;
    }
    // Nothing to send, as the manager already has the last reported status.
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The process serves on its main thread; ServiceMain only connects the manager to it.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // Registration yields the handle that Report() needs, so it comes first. If it fails the event
  // is set all the same, and Connect() finds the null handle instead of waiting out its time.
  g_control.statusHandle = ::RegisterServiceCtrlHandlerExW(kWindowsServiceName, OnControl, nullptr);
  if (g_control.statusHandle != nullptr) Report(SERVICE_START_PENDING);
  ::SetEvent(g_control.started);
}

// Blocks until the service has reported SERVICE_STOPPED. A failure becomes the thread's exit code,
// where Connect() picks it up.
DWORD WINAPI RunDispatcher(void*) {
  // The table wants a writable string, so the constant is copied; sizeof counts its terminating
  // zero too.
  wchar_t name[sizeof kWindowsServiceName / sizeof(wchar_t)];
  std::copy(std::begin(kWindowsServiceName), std::end(kWindowsServiceName), name);
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? NO_ERROR : ::GetLastError();
}

}  // namespace

// Takes serviceArgs by value because it adds to them: a missing database or log option gets a path
// in the data folder, which is not touched when both were given.
bool InstallWindowsService(const std::wstring& executable, std::vector<std::string> serviceArgs,
                           bool hasDatabase, bool hasLogFile, std::string* error) {
  if (!hasDatabase || !hasLogFile) {
    std::wstring folder;
    if (!PrepareDataFolder(&folder, error)) return false;
    if (!hasDatabase)
      serviceArgs.insert(serviceArgs.end(),
                         {"--db", Zelvo::Text::EncodeUtf8Replacing(folder) + "\\analytics.db"});
    if (!hasLogFile) {
      serviceArgs.insert(
          serviceArgs.end(),
          {"--log-file", Zelvo::Text::EncodeUtf8Replacing(folder) + "\\zelvo-analyticsd.log"});
    }
  }
  // Each argument is quoted by itself, so a path with spaces stays one argument when the manager
  // starts the command.
  std::wstring command = Util::QuoteWindowsArgument(executable) + L" " +
                         Zelvo::Text::DecodeUtf8Replacing(kServiceRunOption);
  for (const std::string& arg : serviceArgs) {
    command += L" " + Util::QuoteWindowsArgument(Zelvo::Text::DecodeUtf8Replacing(arg));
  }
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (manager.handle == nullptr) {
    *error = SystemError("cannot open the service control manager (run as administrator)",
                         ::GetLastError());
    return false;
  }
  // The two rights asked for serve the calls below: WRITE_DAC for the security,
  // SERVICE_CHANGE_CONFIG for the description. No account is named, so the service runs as
  // LocalSystem.
  ServiceHandle service{::CreateServiceW(
      manager.handle, kWindowsServiceName, kDisplayName, SERVICE_CHANGE_CONFIG | WRITE_DAC,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
      nullptr, nullptr, nullptr, nullptr)};
  if (service.handle == nullptr) {
    const DWORD code = ::GetLastError();
    *error = code == ERROR_SERVICE_EXISTS
                 ? "the service ZelvoAnalytics is installed already (--uninstall-service first)"
                 : SystemError("cannot install the service ZelvoAnalytics", code);
    return false;
  }
  // The usual rights of a service: the system and administrators control it, users may ask
  // how it is.
  PSECURITY_DESCRIPTOR rights = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
          L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)",
          SDDL_REVISION_1, &rights, nullptr)) {
    ::SetServiceObjectSecurity(service.handle, DACL_SECURITY_INFORMATION, rights);
    ::LocalFree(rights);
  }
  wchar_t description[sizeof kDescription / sizeof(wchar_t)];
  std::copy(std::begin(kDescription), std::end(kDescription), description);
  SERVICE_DESCRIPTIONW text{description};
  ::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  std::printf(
      "installed the service ZelvoAnalytics: %s\n"
      "It starts with Windows; to start it now: sc start ZelvoAnalytics\n",
      Zelvo::Text::EncodeUtf8Replacing(command).c_str());
  return true;
}

bool UninstallWindowsService(std::string* error) {
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) {
    *error = SystemError("cannot open the service control manager", ::GetLastError());
    return false;
  }
  // One right for each step below: stopping, asking for the status, deleting.
  ServiceHandle service{::OpenServiceW(manager.handle, kWindowsServiceName,
                                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (service.handle == nullptr) {
    const DWORD code = ::GetLastError();
    *error = code == ERROR_SERVICE_DOES_NOT_EXIST
                 ? "the service ZelvoAnalytics is not installed"
                 : SystemError("cannot open the service ZelvoAnalytics", code);
    return false;
  }
  SERVICE_STATUS stopped{};
  // Fails when the service is not running; there is then nothing to wait for and the removal goes
  // on.
  if (::ControlService(service.handle, SERVICE_CONTROL_STOP, &stopped)) {
    // Any state but stopped after the wait ends the removal, and the service stays installed.
    if (WaitWhilePending(service.handle, SERVICE_STOP_PENDING).dwCurrentState != SERVICE_STOPPED) {
      *error = "the service ZelvoAnalytics has not stopped within 30 s";
      return false;
    }
  }
  // Only marks the service; the manager removes it once every open handle to it is closed.
  if (!::DeleteService(service.handle)) {
    *error = SystemError("cannot remove the service ZelvoAnalytics", ::GetLastError());
    return false;
  }
  std::printf("removed the service ZelvoAnalytics\n");
  return true;
}

ServiceControlSession::~ServiceControlSession() {
  if (!connected_) return;
  // An end without Running() is reported as an error, so the manager shows a failed start. This
  // report also lets the dispatcher return, which the wait below relies on.
  Report(SERVICE_STOPPED, running_ ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
  ::WaitForSingleObject(g_control.dispatcher, 5000);
  ::CloseHandle(g_control.dispatcher);
  ::CloseHandle(g_control.started);
}

bool ServiceControlSession::Connect(const std::wstring& stopEventName, std::string* error) {
  // Everything the dispatcher's thread reads has to be in place before that thread is created.
  g_control.stopEventName = stopEventName;
  g_control.started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_control.dispatcher = ::CreateThread(nullptr, 0, RunDispatcher, nullptr, 0, nullptr);
  if (g_control.started == nullptr || g_control.dispatcher == nullptr) {
    *error = SystemError("cannot wait for the service control manager", ::GetLastError());
    return false;
  }
  // The dispatcher's thread ends at once when no manager started this process.
  const HANDLE either[] = {g_control.started, g_control.dispatcher};
  // If both are signalled the lower index wins, so a start is not mistaken for an ended
  // dispatcher.
  const DWORD woke = ::WaitForMultipleObjects(2, either, FALSE, kWaitMs);
  if (woke != WAIT_OBJECT_0 || g_control.statusHandle == nullptr) {
    DWORD code = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // Only an ended dispatcher has an exit code to tell; a timeout keeps the default above.
    if (woke == WAIT_OBJECT_0 + 1) ::GetExitCodeThread(g_control.dispatcher, &code);
    *error = SystemError(std::string(kServiceRunOption) +
                             " is for the service control manager (see --install-service)",
                         code);
    return false;
  }
  connected_ = true;
  return true;
}

// Does nothing without a connection. Otherwise it also decides that the destructor reports a
// normal end.
void ServiceControlSession::Running() {
  if (!connected_) return;
  running_ = true;
  Report(SERVICE_RUNNING);
}

}  // namespace Zelvo::Analytics::Daemon
