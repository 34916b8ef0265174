#include "tests/service_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "rpc/transport.h"
#include "rpc/wire.h"

extern char** environ;

#ifndef ZELVO_ANALYTICSD
#error "ZELVO_ANALYTICSD must name the service's binary"
#endif

namespace ZelvoE2E {

namespace Wire = Zelvo::Parlen::Wire;

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelvo-e2e-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) RunProcess({"/bin/rm", "-rf", path_});
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Waits for a child for at most timeout; SIGKILL after that.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& stderrPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int RunProcess(const std::vector<std::string>& argv, std::string* errorOutput,
               std::chrono::milliseconds timeout) {
  std::string errPath;
  if (errorOutput) {
    char pattern[] = "/tmp/zelvo-e2e-stderr-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    errPath = pattern;
  }
  const pid_t pid = Spawn(argv, errPath);
  const int status = pid > 0 ? WaitChild(pid, timeout) : -1;
  if (errorOutput) {
    *errorOutput = ReadFile(errPath);
    ::unlink(errPath.c_str());
  }
  return status;
}

ServiceProcess::ServiceProcess(const std::string& dir, std::string policyJson,
                               std::vector<std::string> extraArgs)
    : dir_(dir), extraArgs_(std::move(extraArgs)) {
  if (!policyJson.empty()) {
    WriteFile(dir_ + "/policy.json", policyJson);
    hasPolicy_ = true;
  }
  if (const char* previous = ::getenv("PARLEN_RPC_DIR")) {
    hadRpcDir_ = true;
    previousRpcDir_ = previous;
  }
  ::setenv("PARLEN_RPC_DIR", EndpointDir().c_str(), 1);
}

ServiceProcess::~ServiceProcess() {
  if (Running()) Stop();
  if (hadRpcDir_) {
    ::setenv("PARLEN_RPC_DIR", previousRpcDir_.c_str(), 1);
  } else {
    ::unsetenv("PARLEN_RPC_DIR");
  }
}

std::vector<std::string> ServiceProcess::Arguments() const {
  std::vector<std::string> args = {"--foreground", "--endpoint-dir", EndpointDir(), "--db",
                                   Database()};
  if (hasPolicy_) {
    args.push_back("--policy");
    args.push_back(dir_ + "/policy.json");
  }
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  return args;
}

bool ServiceProcess::Start(std::string* error) {
  std::vector<std::string> argv = {ZELVO_ANALYTICSD};
  const auto args = Arguments();
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, LogPath());
  if (pid_ <= 0) {
    *error = "cannot start " + argv[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the service exited while starting: " + Log();
      return false;
    }
    // Serving means answering: the endpoint takes connections a moment before the service
    // has opened its database, and one that then fails to open never answers.
    RawClient probe;
    std::int32_t replyStatus = 0;
    std::wstring reply;
    if (probe.Connect(SocketPath()) &&
        probe.Exchange(L"start-up probe", &replyStatus, &reply, std::chrono::seconds(2))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the service did not answer within 10 s: " + Log();
  Kill();
  return false;
}

int ServiceProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = WaitChild(pid_, std::chrono::seconds(20));
  pid_ = -1;
  return status;
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitChild(pid_, std::chrono::seconds(20));
  pid_ = -1;
}

std::string Query(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = std::string("error: ") + (db ? sqlite3_errmsg(db) : "open");
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const unsigned char* text = sqlite3_column_text(st, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out += "\n";
    }
    if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::int64_t Count(const std::string& database, const std::string& sql) {
  const std::string text = Query(database, sql);
  if (text.empty() || text.compare(0, 6, "error:") == 0) return -1;
  return std::stoll(text);
}

RawClient::RawClient() = default;
RawClient::~RawClient() = default;

bool RawClient::Connect(const std::string& socketPath) {
  return Wire::Connect(socketPath, Wire::Deadline::After(std::chrono::seconds(5)), &connection_) ==
         Wire::ConnectStatus::kOk;
}

bool RawClient::SendBytes(const std::string& bytes) {
  return connection_ &&
         connection_->WriteAll(bytes, Wire::Deadline::After(std::chrono::seconds(5))) ==
             Wire::IoStatus::kOk;
}

bool RawClient::Exchange(const std::wstring& command, std::int32_t* status, std::wstring* reply,
                         std::chrono::milliseconds timeout) {
  std::string frame;
  if (!connection_ || !Wire::EncodeRequestFrame(L"TA", 0, command, &frame)) return false;
  const auto deadline = Wire::Deadline::After(timeout);
  if (connection_->WriteAll(frame, deadline) != Wire::IoStatus::kOk) return false;
  std::string body;
  if (connection_->ReadFrame(&body, deadline) != Wire::IoStatus::kOk) return false;
  Wire::ReplyView view;
  if (!Wire::DecodeReply(body, &view)) return false;
  *status = view.status;
  *reply = Wire::FromUtf8(view.text);
  return true;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (!connection_) return true;
  char buffer[256];
  const auto deadline = Wire::Deadline::After(timeout);
  for (;;) {
    std::size_t got = 0;
    const Wire::IoStatus s = connection_->ReadSome(buffer, sizeof buffer, &got, deadline);
    if (s == Wire::IoStatus::kClosed || s == Wire::IoStatus::kBroken) return true;
    if (s == Wire::IoStatus::kTimedOut) return false;
  }
}

std::wstring ErrorName(const std::wstring& reply) {
  const std::wstring key = L"\"ErrorCode:";
  const auto at = reply.find(key);
  if (at == std::wstring::npos) return L"";
  const auto start = at + key.size();
  const auto end = reply.find(L'"', start);
  return end == std::wstring::npos ? L"" : reply.substr(start, end - start);
}

}  // namespace ZelvoE2E
