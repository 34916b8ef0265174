// zelvo-analyticsd as a daemon: SIGHUP reloads the policy, readiness through $NOTIFY_SOCKET,
// one service per database, and where the log goes when it detaches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/service_process.h"

namespace {

using namespace ZelvoE2E;
using namespace std::chrono_literals;

// The service manager's end of $NOTIFY_SOCKET: a datagram socket in dir, named in the
// environment while the object lives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir) : path_(dir + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The datagrams until one holds want (each message on a line of its own), or "" after 10 s.
  std::string WaitFor(const std::string& want) {
    std::string seen;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return "";
      seen.append(buffer, static_cast<std::size_t>(n)).append("\n");
      if (std::string(buffer, static_cast<std::size_t>(n)).find(want) != std::string::npos) {
        return seen;
      }
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string OnlyApp(const std::string& name) {
  return R"({"applications":[{"name":")" + name + R"("}]})";
}

// The status of a handshake as app.
std::int32_t Handshake(const ServiceProcess& service, const std::wstring& app) {
  RawClient client;
  EXPECT_TRUE(client.Connect(service.SocketPath()));
  std::int32_t status = -1;
  std::wstring reply;
  EXPECT_TRUE(client.Exchange(app + L"::CONNECT_APP::", &status, &reply));
  return status;
}

TEST(DaemonTest, SighupReloadsAGoodPolicyAndKeepsTheOldOneForABadOne) {
  TempDir dir;
  NotifySocket notify(dir.Path());
  ServiceProcess service(dir.Path(), OnlyApp("First"));
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  EXPECT_NE(notify.WaitFor("READY=1"), "");
  EXPECT_EQ(Handshake(service, L"First"), 0);
  EXPECT_NE(Handshake(service, L"Second"), 0);
  // The retention limits in force, recorded for the database's readers at the start and
  // again once a reload changed them.
  const std::string kLimits = "SELECT name, value, source FROM settings ORDER BY name";
  EXPECT_EQ(Query(service.Database(), kLimits),
            "forwarding|0|command line\nkeep_days|90|default\nmax_db_mb|512|default\n");

  WriteFile(dir.File("policy.json"),
            R"({"applications":[{"name":"Second"}],"storage":{"keep_days":7}})");
  ::kill(service.Pid(), SIGHUP);
  const std::string reload = notify.WaitFor("READY=1");
  EXPECT_NE(reload.find("RELOADING=1"), std::string::npos) << reload;
  EXPECT_NE(reload.find("STATUS=policy reloaded from " + dir.File("policy.json")),
            std::string::npos)
      << reload;
  EXPECT_EQ(Handshake(service, L"Second"), 0);
  EXPECT_NE(Handshake(service, L"First"), 0);
  EXPECT_NE(service.Log().find("policy reloaded from"), std::string::npos) << service.Log();
  EXPECT_EQ(Query(service.Database(), kLimits),
            "forwarding|0|command line\nkeep_days|7|policy\nmax_db_mb|512|default\n");

  WriteFile(dir.File("policy.json"), "{\"applications\": [");
  ::kill(service.Pid(), SIGHUP);
  // The manager is told that the reload was refused, not that it succeeded.
  const std::string refused = notify.WaitFor("READY=1");
  EXPECT_NE(refused.find("STATUS=policy " + dir.File("policy.json") +
                         " refused, the previous policy stays"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(Handshake(service, L"Second"), 0);
  EXPECT_NE(service.Log().find("refused, the previous policy stays"), std::string::npos)
      << service.Log();

  EXPECT_EQ(service.Stop(), 0);
  EXPECT_NE(notify.WaitFor("STOPPING=1"), "");
}

// Without --policy the service reads $XDG_CONFIG_HOME/zelvo-analytics/policy.json; no file
// there means every application is admitted, at the start and at a SIGHUP alike.
TEST(DaemonTest, TheDefaultPolicyPathIsReadAndAMissingFileMeansTheDefaults) {
  TempDir dir;
  NotifySocket notify(dir.Path());
  ServiceProcess service(dir.Path());
  const std::string policyDir = service.ConfigHome() + "/zelvo-analytics";
  ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", policyDir}), 0);
  WriteFile(policyDir + "/policy.json", OnlyApp("Listed"));
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  EXPECT_NE(notify.WaitFor("READY=1"), "");
  EXPECT_EQ(Handshake(service, L"Listed"), 0);
  EXPECT_NE(Handshake(service, L"Other"), 0);
  EXPECT_NE(service.Log().find(", policy " + policyDir + "/policy.json"), std::string::npos)
      << service.Log();

  ::unlink((policyDir + "/policy.json").c_str());
  ::kill(service.Pid(), SIGHUP);
  const std::string reload = notify.WaitFor("READY=1");
  EXPECT_NE(reload.find("STATUS=no policy at " + policyDir + "/policy.json"), std::string::npos)
      << reload;
  EXPECT_EQ(Handshake(service, L"Other"), 0);
  EXPECT_EQ(service.Stop(), 0);
}

TEST(DaemonTest, ASecondServiceOnTheSameDatabaseIsRefused) {
  TempDir first, second;
  ServiceProcess one(first.Path());
  std::string error;
  ASSERT_TRUE(one.Start(&error)) << error;
  // Its own endpoint, the first one's database.
  ServiceProcess two(second.Path(), "", {"--db", one.Database()});
  EXPECT_FALSE(two.Start(&error));
  EXPECT_NE(error.find("another zelvo-analyticsd already uses the database"), std::string::npos)
      << error;
  EXPECT_EQ(one.Stop(), 0);
  ASSERT_TRUE(two.Start(&error)) << error;  // free once the first has stopped
  EXPECT_EQ(two.Stop(), 0);
}

// The pid in the service's first log line ("... zelvo-analyticsd[PID] info: ...").
pid_t LoggedPid(const std::string& log) {
  const auto at = log.find("zelvo-analyticsd[");
  return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 17);
}

// Stops a detached service (not our child: whoever adopted it reaps it) and waits for the
// last line of its log.
void StopDetached(const std::string& logPath) {
  const pid_t pid = LoggedPid(ReadFile(logPath));
  ASSERT_GT(pid, 0) << ReadFile(logPath);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500 && ReadFile(logPath).find("info: stopped") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ReadFile(logPath).find("info: stopped"), std::string::npos) << ReadFile(logPath);
}

TEST(DaemonTest, ADetachedServiceLogsToItsLogFileOrWithoutSyslogToTheStateDirectory) {
  struct Case {
    const char* name;
    bool logFileOption;
  };
  struct stat st {};
  const bool haveSyslog = ::stat("/dev/log", &st) == 0;
  for (const Case& c : {Case{"--log-file", true}, Case{"no syslog", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.logFileOption && haveSyslog) continue;  // the log goes to syslog here
    TempDir dir;
    const std::string state = dir.File("state");
    const std::string logPath =
        c.logFileOption ? dir.File("service.log") : state + "/zelvo-analytics/zelvo-analyticsd.log";
    std::vector<std::string> argv = {ZELVO_ANALYTICSD, "--endpoint-dir", dir.File("run"), "--db",
                                     dir.File("analytics.db")};
    if (c.logFileOption) argv.insert(argv.end(), {"--log-file", logPath});
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::string errors;
    const int status = RunProcess(argv, &errors);
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(status, 0) << errors;
    EXPECT_NE(ReadFile(logPath).find("serving " + dir.File("run")), std::string::npos)
        << ReadFile(logPath);
    StopDetached(logPath);
  }
}

}  // namespace
