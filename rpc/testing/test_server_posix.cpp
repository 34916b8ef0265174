// The POSIX parts of the test server: a temporary endpoint directory, and a service run by
// another user.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "rpc/endpoint.h"
#include "rpc/system_error.h"
#include "rpc/testing/temp_endpoint.h"
#include "rpc/testing/test_server.h"
#include "rpc/transport.h"
#include "rpc/wire.h"

namespace Zelvo::Parlen::Testing {
namespace internal {

TempEndpoint::TempEndpoint() : variable_("PARLEN_RPC_DIR") {
  std::string pattern = Wire::ReadEnv("TMPDIR").value_or("");
  // Unix socket paths are short (108 bytes); a long TMPDIR would not leave room.
  if (pattern.empty() || pattern.size() > 60) pattern = "/tmp";
  pattern += "/parlen-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = Wire::SystemErrorText("mkdtemp", errno);
    return;
  }
  directory_ = pattern;
  previous_ = Wire::ReadEnv(variable_.c_str());
  Wire::WriteEnv(variable_.c_str(), directory_);
}

TempEndpoint::~TempEndpoint() {
  if (directory_.empty()) return;
  Wire::WriteEnv(variable_.c_str(), previous_);
  ::rmdir(directory_.c_str());
}

}  // namespace internal

struct ForeignUserServer::State {
  std::unique_ptr<internal::TempEndpoint> environment;
  std::string path;
  pid_t child = -1;
  int lifeline = -1;  // the child lives until this pipe's write end is closed
  bool running = false;
  std::string error;
};

namespace {

constexpr uid_t kNobody = 65534;

// In the forked child: only async-signal-safe calls from here on. Reports one status byte
// (0: listening) on report, then waits for the lifeline to close.
[[noreturn]] void RunChild(const sockaddr_un& address, socklen_t length, int report, int lifeline) {
  char status = 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Bound while still root (the directory is root's), listening only once we are nobody:
  // listen() is what fixes the credentials a client reads.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::chmod(address.sun_path, 0666) == 0 && ::setgroups(0, nullptr) == 0 &&
      ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::listen(fd, 64) == 0) {
    status = 0;
  }
  while (::write(report, &status, 1) < 0 && errno == EINTR) {
  }
  ::close(report);
  char byte;
  while (::read(lifeline, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

bool ForeignUserServer::Supported() { return ::geteuid() == 0; }

ForeignUserServer::ForeignUserServer(std::wstring endpointName)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!Supported()) {
    s.error = "needs root";
    return;
  }
  if (!Wire::IsValidEndpointName(endpointName)) {
    s.error = "invalid endpoint name";
    return;
  }
  s.environment = std::make_unique<internal::TempEndpoint>();
  if (!s.environment->Ok()) {
    s.error = s.environment->Error();
    return;
  }
  s.path = Wire::EndpointAddress(Wire::ToUtf8(endpointName));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s.path.size() >= sizeof address.sun_path) {
    s.error = "endpoint path too long";
    return;
  }
  ::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.path.size() + 1);
  // The child may stop us from reading its report by dying; the report pipe then reads EOF.
  int report[2];
  int lifeline[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    s.error = Wire::SystemErrorText("pipe", errno);
    return;
  }
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    s.error = Wire::SystemErrorText("pipe", errno);
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(lifeline[1]);
    RunChild(address, length, report[1], lifeline[0]);
  }
  ::close(report[1]);
  ::close(lifeline[0]);
  if (child < 0) {
    s.error = Wire::SystemErrorText("fork", errno);
    ::close(report[0]);
    ::close(lifeline[1]);
    return;
  }
  s.child = child;
  s.lifeline = lifeline[1];
  char status = 1;
  ssize_t got;
  do {
    got = ::read(report[0], &status, 1);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  s.running = got == 1 && status == 0;
  if (!s.running) s.error = "the child could not listen as uid 65534";
}

ForeignUserServer::~ForeignUserServer() {
  State& s = *state_;
  if (s.lifeline >= 0) ::close(s.lifeline);
  if (s.child > 0) {
    while (::waitpid(s.child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!s.path.empty()) ::unlink(s.path.c_str());
}

bool ForeignUserServer::Running() const { return state_->running; }
const std::string& ForeignUserServer::Error() const { return state_->error; }

}  // namespace Zelvo::Parlen::Testing
