// The fixture of the tests that run zelvo-analyticsd as a process: its directory, the
// service, a start that waits until commands are served, and at the end a stop and a look
// at its log for what a sanitizer or UBSan reported.
#ifndef ZELVO_TESTS_RELIABILITY_SERVICE_FIXTURE_H_
#define ZELVO_TESTS_RELIABILITY_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/app_tools.h"
#include "tests/service_process.h"

namespace ZelvoE2E {

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!service_) return;
    if (service_->Running()) service_->Stop();
    const std::string log = service_->Log();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"}) {
      EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
    service_.reset();
  }

  // A new service in dir_ (the one before stopped first), started and serving.
  void Start(std::vector<std::string> args = {}, const std::string& policy = "") {
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(dir_.Path(), policy, std::move(args));
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    Ready();
  }
  // The endpoint answers before the database is open; this waits until a command is served.
  static void Ready() { WaitUntilServing(); }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace ZelvoE2E

#endif  // ZELVO_TESTS_RELIABILITY_SERVICE_FIXTURE_H_
