// End to end, what only the Unix socket has: the endpoint directory and the socket file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using namespace ZelvoE2E;

TEST_F(E2ETest, OneServicePerEndpointAndAStaleSocketIsReplaced) {
  Start();
  struct stat st;
  ASSERT_EQ(::stat(service_->EndpointDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(service_->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> second = {ServiceBinary()};
  for (const auto& a : service_->Arguments()) second.push_back(a);
  std::string err;
  EXPECT_EQ(RunProcess(second, &err), 1);
  EXPECT_NE(err.find("another zelvo-analyticsd already serves"), std::string::npos) << err;

  // Killed, the service leaves its socket file behind; the next one replaces it.
  service_->Kill();
  ASSERT_EQ(::stat(service_->SocketPath().c_str(), &st), 0);
  Start();
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  PrivacyDocuments documents;
  EXPECT_EQ(session.GetDocumentURLs(&documents), R::Success);
  EXPECT_FALSE(documents.privacyUrl.empty());
  EXPECT_EQ(service_->Stop(), 0);
  EXPECT_NE(::stat(service_->SocketPath().c_str(), &st), 0);

  // An endpoint directory that others can enter is refused.
  ASSERT_EQ(::chmod(service_->EndpointDir().c_str(), 0755), 0);
  EXPECT_EQ(RunProcess(second, &err), 1);
  EXPECT_NE(err.find("mode 0755"), std::string::npos) << err;
}

}  // namespace
