/*
 * Exercises the endpoint lock, the replacement of a left-over socket file and the directory checks
 * on real files. Each test works in its own mkdtemp directory, so the fixed endpoint name "E"
 * cannot clash with another run.
 */
#include "daemon/os/listener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace Zelvo::Analytics::Daemon {
namespace {

TEST(ListenerTest, OneInstancePerEndpointAndStaleSocketsAreReplaced) {
  char pattern[] = "/tmp/zelvo-listener-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::string error;
  {
    auto first = EndpointListener::Create(dir, "E", &error);
    ASSERT_TRUE(first) << error;
    // flock locks belong to the open file description, so a second open conflicts even within one
    // process and can stand in for a second instance.
    EXPECT_FALSE(EndpointListener::Create(dir, "E", &error));
    EXPECT_NE(error.find("another zelvo-analyticsd"), std::string::npos) << error;
  }
  // A socket file that nobody listens on, as a service that died leaves it.
  {
    auto dead = EndpointListener::Create(dir, "E", &error);
    ASSERT_TRUE(dead);
    const std::string copy = dir + "/E.kept";
    // The hard link keeps the socket's inode under a second name while the destructor removes E.
    // Renaming it back leaves a socket file with no listener behind it.
    ASSERT_EQ(::link((dir + "/E").c_str(), copy.c_str()), 0);
    dead.reset();
    ASSERT_EQ(::rename(copy.c_str(), (dir + "/E").c_str()), 0);
  }
  auto second = EndpointListener::Create(dir, "E", &error);
  EXPECT_TRUE(second) << error;
  second.reset();
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ListenerTest, RefusesAnEndpointDirectoryOthersCanReach) {
  char pattern[] = "/tmp/zelvo-listener-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::string error;
  const std::string fresh = dir + "/a/b";
  EXPECT_TRUE(PrepareEndpointDirectory(fresh, &error)) << error;
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // 0755 & 077 is 055, not zero, so group and others have access and the directory is refused.
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  EXPECT_FALSE(PrepareEndpointDirectory(fresh, &error));
  EXPECT_NE(error.find("0755"), std::string::npos) << error;
  ASSERT_EQ(::symlink(fresh.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(PrepareEndpointDirectory(dir + "/link", &error));
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
