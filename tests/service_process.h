// zelvo-analyticsd as a child process of an end-to-end test, on an endpoint of its own (Linux:
// a directory; Windows: a pipe-name prefix) and a database of its own, and the means to look
// at it: SQL on its database and a raw protocol client for what the library never sends.
// service_process.cpp is the POSIX side, service_process_windows.cpp the Windows one, and
// service_client.cpp what they share (ServiceProcess's start, arguments and environment among
// it).
#ifndef ZELVO_TESTS_SERVICE_PROCESS_H_
#define ZELVO_TESTS_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelvo::Parlen::Wire {
class Connection;
}

namespace ZelvoE2E {

// A fresh directory under $TMPDIR (or /tmp; Windows: the user's temporary folder), removed
// with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

class ServiceProcess {
 public:
  // The service's files go into dir: run/ (the endpoint, Linux), analytics.db, service.log
  // and, when policyJson is not empty, policy.json. While the object lives PARLEN_RPC_DIR
  // (Windows: PARLEN_RPC_PIPE_PREFIX) points the library at the endpoint.
  explicit ServiceProcess(const std::string& dir, std::string policyJson = "",
                          std::vector<std::string> extraArgs = {});
  // Stops the service if it runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the service and waits until its endpoint answers. False (and the service's log
  // in *error) when it exits or does not answer within 10 s (Windows: 20 s).
  bool Start(std::string* error);
  // SIGTERM (Windows: CTRL_BREAK_EVENT), then the exit status (-1 when killed by a signal,
  // or not running).
  int Stop();
  // SIGKILL (Windows: TerminateProcess), as a crash would end it.
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  std::string EndpointDir() const { return dir_ + "/run"; }
  // The endpoint's address: the socket file, or on Windows the pipe name.
  std::string SocketPath() const;
  std::string Database() const { return dir_ + "/analytics.db"; }
  std::string LogPath() const { return dir_ + "/service.log"; }
  // $XDG_CONFIG_HOME while the object lives, where the service looks for its default policy
  // (config/zelvo-analytics/policy.json) when policyJson is empty; nothing is there at first.
  std::string ConfigHome() const { return dir_ + "/config"; }
  std::string Log() const { return ReadFile(LogPath()); }
  // The command line the service is started with, after the binary.
  std::vector<std::string> Arguments() const;

 private:
  // The OS seams, one definition in each platform's file: the environment variable that
  // points the library at the endpoint and its value; the arguments that place the
  // endpoint; the time the service has to answer; launching argv (false when it cannot
  // start); whether the service has ended (it is then forgotten); whether its endpoint
  // answers.
  static const char* EndpointVariable();
  std::string EndpointValue() const;
  std::vector<std::string> EndpointArguments() const;
  static std::chrono::seconds StartTimeout();
  bool Launch(const std::vector<std::string>& argv);
  bool Ended();
  bool Answers() const;

  std::string dir_;
  std::vector<std::string> extraArgs_;
  bool hasPolicy_ = false;
  pid_t pid_ = -1;
  std::optional<std::string> previousEndpoint_;  // the variable's value before this service
  std::optional<std::string> previousConfigHome_;
#ifdef _WIN32
  void* process_ = nullptr;  // the service's process handle
#endif
};

// The service binary the tests run.
std::string ServiceBinary();
// This test program's own executable, in the form the service compares with a policy's
// "executable", and another executable that surely is not this one.
std::string SelfExecutable();
std::string OtherExecutable();
// text as the contents of a JSON string literal (for paths in a policy).
std::string JsonEscaped(const std::string& text);

// Runs a command, waits for it, and returns its exit status (-1 for a signal); its stderr
// goes to *errorOutput when given.
int RunProcess(const std::vector<std::string>& argv, std::string* errorOutput = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The rows of a query on the database (opened read-only), each "col|col|...\n"; NULL as
// "NULL". A failing query gives "error: ..." instead.
std::string Query(const std::string& database, const std::string& sql);
std::int64_t Count(const std::string& database, const std::string& sql);

// One protocol connection, spoken by hand.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  bool Connect(const std::string& socketPath);
  // Sends one request (tag "TA", flags 0) and reads the reply; false when the connection
  // breaks or no reply comes within the timeout.
  bool Exchange(const std::wstring& command, std::int32_t* status, std::wstring* reply,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same with the command's bytes as they are (which need not be UTF-8).
  bool ExchangeBytes(const std::string& command, std::int32_t* status, std::wstring* reply,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends bytes as they are.
  bool SendBytes(const std::string& bytes);
  // Waits until the service closes the connection; false when it does not within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Zelvo::Parlen::Wire::Connection> connection_;
};

// The error name of an error reply ("QuotaExceeded"), or "" when the reply is none.
std::wstring ErrorName(const std::wstring& reply);

}  // namespace ZelvoE2E

#endif  // ZELVO_TESTS_SERVICE_PROCESS_H_
