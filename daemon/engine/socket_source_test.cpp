// The engine's tests (server_test.cpp) over the Linux event source: a real Unix socket.
#include "daemon/engine/socket_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "daemon/engine/testing/engine_fixture.h"
#include "rpc/unix_address.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Wire = Zelvo::Parlen::Wire;
using namespace std::chrono_literals;

// Each backend owns one temporary directory and the listening socket in it. The descriptor handed
// to the source stays in fd_, and the backend closes it.
class SocketBackend : public EngineBackend {
 public:
  SocketBackend() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/zelvo-engine-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/Endpoint";
  }
  ~SocketBackend() override {
    // The socket file has to go first, since rmdir removes only an empty directory.
    StopListening();
    ::rmdir(dir_.c_str());
  }

  std::unique_ptr<EventSource> MakeSource() override {
    Wire::ListenOptions options;
    options.nonBlocking = true;
    std::string error;
    fd_ = Wire::ListenUnixSocket(path_, options, &bound_, &error);
    EXPECT_GE(fd_, 0) << error;
    return MakeSocketSource(fd_);
  }
  std::unique_ptr<Wire::Connection> Connect() override {
    std::unique_ptr<Wire::Connection> c;
    EXPECT_EQ(Wire::Connect(path_, Wire::Deadline::After(5s), &c), Wire::ConnectStatus::kOk);
    return c;
  }
  // The endpoint is gone once its socket is.
  bool RefusesNewClients() override {
    StopListening();
    std::unique_ptr<Wire::Connection> late;
    return Wire::Connect(path_, Wire::Deadline::After(1s), &late) ==
           Wire::ConnectStatus::kNoService;
  }

 private:
  void StopListening() {
    // Runs from RefusesNewClients and again from the destructor. The -1 makes the second call do
    // nothing, as it does when no source was ever made.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    Wire::RemoveSocketFile(path_, bound_);
  }

  std::string dir_, path_;
  int fd_ = -1;
  struct stat bound_ {};
};

// The factory runs in SetUp, so each test gets a fresh directory and socket.
INSTANTIATE_TEST_SUITE_P(Socket, EngineTest,
                         ::testing::Values(EngineBackendKind{
                             "Socket", [] { return std::make_unique<SocketBackend>(); }}),
                         [](const ::testing::TestParamInfo<EngineBackendKind>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
