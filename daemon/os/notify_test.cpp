/*
 * Binds a real datagram socket and reads back what the notifier sends to it, then checks a
 * malformed and an unset address. NOTIFY_SOCKET is shared by the whole process, so the test
 * changes it before each step and leaves it unset.
 */
#include "daemon/os/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Zelvo::Analytics::Daemon {
namespace {

// $NOTIFY_SOCKET as an abstract name ("@..."); the path form is covered by tests/daemon_test.
TEST(NotifyTest, SendsOneDatagramToTheAbstractSocketNamedInTheEnvironment) {
  const std::string name = "@zelvo-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Byte 0 stays zero from the initialiser and replaces the '@'. The bound length must equal the
  // sender's, or the two would name different sockets.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);

  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=serving"));
  char buffer[128] = {};
  // 7 bytes, a newline and 14 bytes make 22. MSG_DONTWAIT turns a missing datagram into a failure
  // instead of a hang.
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT), 22);
  EXPECT_STREQ(buffer, "READY=1\nSTATUS=serving");

  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  std::string error;
  EXPECT_FALSE(NotifyServiceManager("READY=1", &error));
  EXPECT_NE(error.find("not a Unix socket address"), std::string::npos);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));  // not started by a service manager
  ::close(fd);
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
