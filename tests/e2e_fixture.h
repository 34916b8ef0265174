// The fixture of the end-to-end suites (e2e_test.cpp, and the platform's own tests in
// e2e_posix_test.cpp / e2e_windows_test.cpp): a service process per test on a directory of
// its own, and small builders of data classes, events and raw batches.
#ifndef ZELVO_TESTS_E2E_FIXTURE_H_
#define ZELVO_TESTS_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dataclass/test_data_class.h"
#include "tests/service_process.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace ZelvoE2E {

using namespace std::chrono_literals;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
namespace R = Zelvo::Analytics::Emitters;

inline std::string Narrow(const std::wstring& text) {
  return Zelvo::Text::EncodeUtf8Replacing(text);
}

// Clicks: "x" an integer that must not be null, "label" at most 8 characters.
inline TestDataClass Clicks(const std::wstring& id = L"clicks",
                            const std::wstring& version = L"1") {
  return TestDataClass(L"Clicks", id, version,
                       {Field(L"x", L"integer", L"false"), Field(L"label", L"string(8)", L"true")});
}

inline std::wstring ClickEvent(int x, const std::wstring& label = L"ok") {
  return L"{\"x\":" + std::to_wstring(x) + L",\"label\":\"" + label + L"\"}";
}

// A batch of one session, in the library's form, for the raw protocol tests.
inline std::wstring RawBatch(const std::wstring& app, const std::wstring& sessionId,
                             const std::vector<std::wstring>& events) {
  std::wstring data;
  for (const auto& e : events) {
    if (!data.empty()) data += L",";
    data += L"{\"clicks\":" + e + L"}";
  }
  return LR"({"events":[{"appsession":{"V":"1","DT":"20240131T174500","1":")" + app +
         LR"(","2":"1.0","3":")" + sessionId +
         LR"(","4":0,"5":"U","6":"Linux","7":"Production"},"data":[)" + data + L"]}]}";
}

inline std::wstring RawEvent(int x, const std::wstring& dt = L"20240131T174502") {
  return L"{\"x\":" + std::to_wstring(x) + L",\"DT\":\"" + dt + L"\",\"V\":\"1\"}";
}

class E2ETest : public ::testing::Test {
 protected:
  // Starts a service on this test's directory; a second call replaces the first.
  void Start(const std::string& policy = "", std::vector<std::string> args = {}) {
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(dir_.Path(), policy, std::move(args));
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }
  // The service's log must show no sanitizer report (the sanitized builds run it sanitized).
  void TearDown() override {
    if (!service_) return;
    if (service_->Running()) service_->Stop();
    const std::string log = service_->Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }
  std::string Db() const { return service_->Database(); }
  std::int64_t Events() const { return Count(Db(), "SELECT count(*) FROM events"); }

  // One raw exchange after a handshake as app; returns the status, the reply in *reply.
  std::int32_t RawCommand(const std::wstring& app, const std::wstring& command,
                          std::wstring* reply = nullptr) {
    RawClient client;
    EXPECT_TRUE(client.Connect(service_->SocketPath()));
    std::int32_t status = -1;
    std::wstring text;
    EXPECT_TRUE(client.Exchange(app + L"::CONNECT_APP::", &status, &text));
    EXPECT_EQ(status, 0) << Narrow(text);
    EXPECT_TRUE(client.Exchange(command, &status, &text));
    if (reply) *reply = text;
    return status;
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace ZelvoE2E

#endif  // ZELVO_TESTS_E2E_FIXTURE_H_
