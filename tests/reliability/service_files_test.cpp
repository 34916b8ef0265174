// zelvo-analyticsd's files under abuse: a database of no version of ours, relative paths
// when it detaches, a write-ahead log with a reader stalled on a pipe, and policies that are
// no regular file, too large, very long or malformed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dataclass/test_data_class.h"
#include "tests/reliability/app_tools.h"
#include "tests/reliability/attack_tools.h"
#include "tests/reliability/service_fixture.h"
#include "tests/service_process.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace ZelvoE2E;
using namespace std::chrono_literals;
using Zelvo::Analytics::DataClass::TestDataClass;
namespace R = Zelvo::Analytics::Emitters;
using Clock = std::chrono::steady_clock;

// Runs SQL on a database file, creating it when absent.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Sends count events as batches of perBatch; every batch must be acknowledged.
void SendEvents(const std::wstring& app, int count, int perBatch) {
  TestDataClass clicks = Clicks();
  AnalyticsSession session(app, L"1.0", L"", L"");
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  for (int sent = 0; sent < count;) {
    const int n = std::min(perBatch, count - sent);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(i)), R::Success);
    }
    ASSERT_EQ(session.SendEvents(), R::Success);
    sent += n;
  }
}

// The service's whole command line, run in the foreground until it exits: its status, and
// its error output in *output.
int RunService(const std::vector<std::string>& args, std::string* output,
               std::chrono::milliseconds timeout = 20s) {
  std::vector<std::string> argv = {ZELVO_ANALYTICSD};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, output, timeout);
}

// A process (not this one) that has path open, or -1.
pid_t ProcessHolding(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* f = ::readdir(dir)) {
      char target[4096];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = pid;
    }
    ::closedir(dir);
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

class ServiceFilesTest : public ServiceTest {};

// Pass rule: a database whose user_version is negative (no version this service wrote, and
// an index before the first migration) is refused at the start with a message that names it
// and the version; the database is left as it was.
TEST_F(ServiceFilesTest, NegativeSchemaVersionIsRefusedWithAMessage) {
  const std::string db = dir_.File("analytics.db");
  Exec(db, "CREATE TABLE t(x); PRAGMA user_version=-1;");
  std::string output;
  EXPECT_NE(RunService({"--foreground", "--endpoint-dir", dir_.File("run"), "--db", db}, &output),
            0);
  EXPECT_NE(output.find(db + ": schema version -1"), std::string::npos) << output;
  EXPECT_EQ(Query(db, "PRAGMA user_version"), "-1\n");
}

// Pass rule: a --log-file that is no regular file (a device, a FIFO nobody reads, a file of
// /proc that passes for a regular one) stops the start at once and says so.
TEST_F(ServiceFilesTest, LogFileMustBeARegularFile) {
  const std::string fifo = dir_.File("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& log : {std::string("/proc/self/mem"), std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(log);
    std::string output;
    EXPECT_NE(RunService({"--foreground", "--endpoint-dir", dir_.File("run"), "--db",
                          dir_.File("db"), "--log-file", log},
                         &output, 10s),
              0);
    EXPECT_NE(output.find("the log file " + log + " is not a regular file"), std::string::npos)
        << output;
  }
}

// Pass rule: a database (and its write-ahead log and index) that others may read is made
// this user's alone when the service opens it: 0644 becomes 0600; a new one is 0600 too.
TEST_F(ServiceFilesTest, DatabaseAndItsCompanionsAreTightenedAtOpen) {
  const std::string db = dir_.File("analytics.db");
  Exec(db, "CREATE TABLE t(x);");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = db + suffix;
    if (::access(file.c_str(), F_OK) != 0) WriteFile(file, "");  // empty: no log, no index yet
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  Start();
  SendEvents(L"App", 1, 1);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Pass rule: started detached (it then leaves its working directory for "/") with a relative
// --db, --endpoint-dir and --policy, the service serves, and its database is where the
// relative path pointed when it started.
TEST_F(ServiceFilesTest, RelativePathsHoldAfterDetaching) {
  WriteFile(dir_.File("policy.json"), R"({"applications":[{"name":"Probe"},{"name":"Rel"}]})");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  std::string output;
  const int status = RunService(
      {"--endpoint-dir", "run", "--db", "state/rel.db", "--policy", "policy.json"}, &output);
  ASSERT_EQ(::chdir(cwd), 0);

  // The detached service's pid: the process that holds its database open (the socket's
  // credentials would name the process that listened, which exited when it detached). It is
  // stopped however the test ends.
  const std::string endpointDir = dir_.File("run");
  const std::string database = dir_.File("state/rel.db");
  pid_t pid = -1;
  for (int i = 0; i < 200 && pid <= 0; ++i) {
    pid = ProcessHolding(database);
    if (pid <= 0) std::this_thread::sleep_for(50ms);
  }
  struct StopDetached {
    pid_t pid;
    ~StopDetached() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } stop{pid};
  ASSERT_EQ(status, 0) << output;
  ASSERT_GT(pid, 0) << "the detached service does not answer";

  ::setenv("PARLEN_RPC_DIR", endpointDir.c_str(), 1);
  Ready();
  TestDataClass clicks = Clicks();
  AnalyticsSession session(L"Rel", L"1.0", L"", L"");
  EXPECT_EQ(session.RegisterDataClass(&clicks), R::Success);
  ::unsetenv("PARLEN_RPC_DIR");
  EXPECT_EQ(
      Count(dir_.File("state/rel.db"), "SELECT count(*) FROM applications WHERE name = 'Rel'"), 1);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the detached service did not stop";
  stop.pid = -1;
}

// Pass rule: after 200,000 events sent while `zelvo-analytics events --all` sits stalled on
// a full pipe, the -wal file is under 64 MiB, and once the reader is gone it shrinks (the
// idle checkpoint truncates it) within a few seconds.
TEST_F(ServiceFilesTest, WriteAheadLogStaysBoundedWithAStalledReader) {
  constexpr int kEvents = 200000;
  constexpr long long kWalBound = 64ll * 1024 * 1024;
  Start();
  const std::string wal = service_->Database() + "-wal";
  SendEvents(L"WalApp", kEvents / 2, 10000);

  // The reader: its output goes to a pipe that nobody reads until the end.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execl(ZELVO_ANALYTICS_CLI, ZELVO_ANALYTICS_CLI, "events", "--all", "--db",
            service_->Database().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::this_thread::sleep_for(500ms);  // it has filled the pipe and waits

  long long largest = 0;
  TestDataClass clicks = Clicks();
  AnalyticsSession session(L"WalApp", L"1.0", L"", L"");
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  for (int sent = 0; sent < kEvents / 2; sent += 10000) {
    for (int i = 0; i < 10000; ++i) session.CollectEvent(&clicks, L"{\"x\":1}");
    ASSERT_EQ(session.SendEvents(), R::Success);
    largest = std::max(largest, FileSize(wal));
  }
  const long long whileStalled = FileSize(wal);

  // The reader goes: its output is drained, and it exits.
  char buffer[65536];
  long long output = 0;
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) output += n;
    if (n < 0 && errno != EINTR) break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(output, 100000ll * 20);  // it did read the first half

  long long after = FileSize(wal);
  for (int i = 0; i < 100 && after >= whileStalled && after > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    after = FileSize(wal);
  }
  std::printf(
      "wal: largest %lld bytes while the reader was stalled, %lld at the end of it, %lld "
      "after it went\n",
      largest, whileStalled, after);
  EXPECT_LT(largest, kWalBound);
  EXPECT_TRUE(after < whileStalled || after == 0) << after;
  EXPECT_EQ(Count(service_->Database(), "SELECT count(*) FROM events"), kEvents);
}

// Pass rule: a policy that is no regular file (/dev/zero, which never ends; a FIFO, which
// blocks its reader until a writer comes), one larger than the stated size, and one with a
// syntax error each stop the start at once with a message saying which (the FIFO and
// /dev/zero within the run's timeout instead of never); a policy of 200,000 applications
// starts within the start timeout (the duplicate check is not quadratic) and admits the last.
TEST_F(ServiceFilesTest, PolicyMustBeARegularFileOfBoundedSizeAndWellFormed) {
  const std::string fifo = dir_.File("policy.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_.File("large.json");
  {
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64ll * 1024 * 1024 + 1), 0);  // sparse: costs no disk
    ::close(fd);
  }
  const std::string broken = dir_.File("broken.json");
  WriteFile(broken, "{\n  \"applications\": [\n    {\"name\": \"A\"},,\n  ]\n}\n");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case kCases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {large, "a policy may have at most 67108864"},
      {broken, "line 3, column 19"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string output;
    const auto start = Clock::now();
    EXPECT_NE(RunService({"--foreground", "--endpoint-dir", dir_.File("run"), "--db",
                          dir_.File("db"), "--policy", c.path},
                         &output, 10s),
              0);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_LT(Clock::now() - start, 10s);
  }

  constexpr int kApplications = 200000;
  std::string policy = "{\"applications\":[";
  for (int i = 0; i < kApplications; ++i) {
    policy += (i ? ",{\"name\":\"App" : "{\"name\":\"App") + std::to_string(i) + "\"}";
  }
  policy += ",{\"name\":\"Probe\"}]}";
  Start({}, policy);
  TestDataClass clicks = Clicks();
  AnalyticsSession last(L"App" + std::to_wstring(kApplications - 1), L"1.0", L"", L"");
  EXPECT_EQ(last.RegisterDataClass(&clicks), R::Success);
  AnalyticsSession stranger(L"App" + std::to_wstring(kApplications), L"1.0", L"", L"");
  EXPECT_NE(stranger.RegisterDataClass(&clicks), R::Success);
}

}  // namespace
