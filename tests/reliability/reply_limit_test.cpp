// The library against a service of its own user that answers every operation with a reply of
// the protocol's largest size: 64 MiB, well-formed (status 0, the text the library expects,
// then spaces). Each exchange takes only the reply it expects (acknowledgements 64 KiB, the
// consent record and the documents 1 MiB) and gives GenericError for a longer one without
// reading it.
//
// Pass rule: the application's peak memory (Linux: VmHWM, reset before the attack; Windows:
// the peak working set of a fresh process, ctest runs this test on its own) rises by at most
// 16 MiB over all the operations, natively and under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capi/stand_in_service.h"
#include "rpc/testing/test_server.h"
#include "tests/reliability/app_tools.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <fstream>
#endif

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

constexpr wchar_t kApp[] = L"Greedy";
constexpr long kAllowedRiseKiB = 16 * 1024;

// The process's peak resident memory so far, in KiB.
long PeakKiB() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

// Starts the peak afresh where the system allows it (Linux); on Windows the peak is the
// process's, which is why this test runs in a process of its own.
void ResetPeak() {
#if !defined(_WIN32)
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

struct Operation {
  const char* name;
  std::function<AnalyticsResult(AnalyticsSession&)> run;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"RegisterDataClass",
       [](AnalyticsSession& s) {
         TestDataClass clicks = ZelvoE2E::Clicks();
         return s.RegisterDataClass(&clicks);
       }},
      {"SendEvents",
       [](AnalyticsSession& s) {
         TestDataClass clicks = ZelvoE2E::Clicks();
         if (s.GetQueuedEvents().empty()) s.CollectEvent(&clicks, ZelvoE2E::ClickEvent(1));
         return s.SendEvents();
       }},
      {"GetConsent",
       [](AnalyticsSession& s) {
         ConsentObject consent;
         return s.GetConsent(&consent);
       }},
      {"SetConsent", [](AnalyticsSession& s) { return s.SetConsent(ProcessingPermissions()); }},
      {"GetDocumentURLs",
       [](AnalyticsSession& s) {
         PrivacyDocuments documents;
         return s.GetDocumentURLs(&documents);
       }},
  };
  return ops;
}

TEST(ReplyLimitTest, HugeRepliesToEveryOperationCostTheApplicationLittle) {
  TestServer server;
  // hugeHandshake: every reply is huge; otherwise the handshake is acknowledged and the
  // command's reply is huge.
  bool hugeHandshake = false;
  bool attack = false;
  server.SetHandler([&](const Request& request) {
    // What a sound service would answer, so that only the length is wrong.
    Reply reply = Zelvo::Analytics::Testing::StandInReply(request);
    const bool handshake = request.command == ZelvoE2E::Handshake(kApp);
    if (attack && (hugeHandshake || !handshake)) reply.fault = Fault::HugeReply;
    return reply;
  });

  AnalyticsSession session(kApp, L"1.0", L"", L"");
  // Warm-up against the sound service: every operation works, and whatever the first calls
  // allocate for good is in the baseline.
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(session), Success);
  }
  ResetPeak();
  const long before = PeakKiB();
  ASSERT_GT(before, 0);

  attack = true;
  for (const bool handshake : {true, false}) {
    hugeHandshake = handshake;
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(op.name);
      SCOPED_TRACE(handshake ? "huge handshake reply" : "huge command reply");
      EXPECT_EQ(op.run(session), GenericError);
    }
  }
  const long after = PeakKiB();
  std::printf("reply limits: peak memory %ld KiB before the 64 MiB replies, %ld KiB after (+%ld)\n",
              before, after, after - before);
  EXPECT_LE(after - before, kAllowedRiseKiB);

  // The session works on with a sound service.
  attack = false;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(session), Success);
  }
}

}  // namespace
