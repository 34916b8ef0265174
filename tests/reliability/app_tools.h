// What the reliability tests use on the application's side: the one data class their
// application collects, its events, the texts of the handshake, and the wait until a service
// serves commands. No test framework in it: the reply fuzz target takes it too.
#ifndef ZELVO_TESTS_RELIABILITY_APP_TOOLS_H_
#define ZELVO_TESTS_RELIABILITY_APP_TOOLS_H_

#include <chrono>
#include <string>
#include <thread>

#include "dataclass/test_data_class.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace ZelvoE2E {

// Clicks: one whole number, x.
inline Zelvo::Analytics::DataClass::TestDataClass Clicks() {
  using Zelvo::Analytics::DataClass::Field;
  return Zelvo::Analytics::DataClass::TestDataClass(L"Clicks", L"clicks", L"1",
                                                    {Field(L"x", L"integer", L"false")});
}

inline std::wstring ClickEvent(int x) { return L"{\"x\":" + std::to_wstring(x) + L"}"; }

// The command by which the library introduces app, and a sound service's acknowledgement.
inline std::wstring Handshake(const std::wstring& app) { return app + L"::CONNECT_APP::"; }
inline std::wstring Ack(const std::wstring& app) { return app + L"::ACK::"; }

// Waits (10 s at most) until the service the library is pointed at serves a command: its
// endpoint answers before its database is open.
inline void WaitUntilServing() {
  AnalyticsSession probe(L"Probe", L"1.0", L"", L"");
  PrivacyDocuments documents;
  for (int i = 0;
       i < 200 && probe.GetDocumentURLs(&documents) != Zelvo::Analytics::Emitters::Success; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ZelvoE2E

#endif  // ZELVO_TESTS_RELIABILITY_APP_TOOLS_H_
