// zelvo-analyticsd.exe under the Windows service control manager: installed as the service
// "ZelvoAnalytics" (--install-service), removed (--uninstall-service), and, when the manager
// starts it, reporting its state to the manager and stopping when the manager asks.
//
// The installed service runs as LocalSystem, starts with Windows, keeps its database and log
// in %ProgramData%\ZelvoAnalytics\ (a folder for the system and administrators only) unless
// --db and --log-file say otherwise, and serves the default pipe.
#ifndef ZELVO_DAEMON_SERVICE_CONTROL_WINDOWS_H_
#define ZELVO_DAEMON_SERVICE_CONTROL_WINDOWS_H_

#include <string>
#include <vector>

namespace Zelvo::Analytics::Daemon {

// The service's name for the manager (sc query ZelvoAnalytics).
constexpr wchar_t kWindowsServiceName[] = L"ZelvoAnalytics";
// Put before the options in the command line the manager starts: run under the manager.
constexpr char kServiceRunOption[] = "--service-run";

// Registers executable with the options serviceArgs (paths absolute; --db and --log-file
// added under %ProgramData%\ZelvoAnalytics\ unless hasDatabase and hasLogFile say they are
// there), to start with Windows; it is not started now (sc start ZelvoAnalytics). False and
// *error when it cannot be registered (already installed, or no right to: run it as an
// administrator).
bool InstallWindowsService(const std::wstring& executable, std::vector<std::string> serviceArgs,
                           bool hasDatabase, bool hasLogFile, std::string* error);

// Stops the service if it runs (waiting up to 30 s) and removes it. False and *error when it
// is not installed or cannot be removed.
bool UninstallWindowsService(std::string* error);

// This process, started by the manager: Connect() hands a thread to the manager's dispatcher
// and reports "start pending"; Running() reports that it serves; the destructor reports that
// it stopped (as failed unless Running() came first). A stop from the manager sets the
// stop event that zelvo-analyticsd --stop sets.
class ServiceControlSession {
 public:
  ServiceControlSession() = default;
  ~ServiceControlSession();
  ServiceControlSession(const ServiceControlSession&) = delete;
  ServiceControlSession& operator=(const ServiceControlSession&) = delete;

  // False and *error when the manager did not start this process (or does not answer).
  bool Connect(const std::wstring& stopEventName, std::string* error);
  void Running();

 private:
  bool connected_ = false;
  bool running_ = false;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_SERVICE_CONTROL_WINDOWS_H_
