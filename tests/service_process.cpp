#include "tests/service_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "rpc/transport.h"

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

std::string ServiceBinary() { return ZELVO_ANALYTICSD; }

std::string SelfExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string OtherExecutable() { return "/bin/true"; }

std::string ServiceProcess::SocketPath() const {
  return EndpointDir() + "/ZelvoAnalyticsRpcEndpoint";
}

const char* ServiceProcess::EndpointVariable() { return "PARLEN_RPC_DIR"; }

std::string ServiceProcess::EndpointValue() const { return EndpointDir(); }

std::vector<std::string> ServiceProcess::EndpointArguments() const {
  return {"--endpoint-dir", EndpointDir()};
}

std::chrono::seconds ServiceProcess::StartTimeout() { return std::chrono::seconds(10); }

bool ServiceProcess::Launch(const std::vector<std::string>& argv) {
  pid_ = Spawn(argv, LogPath());
  return pid_ > 0;
}

bool ServiceProcess::Ended() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

bool ServiceProcess::Answers() const {
  // Serving means answering: the endpoint takes connections a moment before the service
  // has opened its database, and one that then fails to open never answers.
  RawClient probe;
  std::int32_t replyStatus = 0;
  std::wstring reply;
  return probe.Connect(SocketPath()) &&
         probe.Exchange(L"start-up probe", &replyStatus, &reply, std::chrono::seconds(2));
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

}  // namespace ZelvoE2E
