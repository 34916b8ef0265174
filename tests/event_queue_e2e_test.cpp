// End to end, the event queue against zelvo-analyticsd: every event CollectEvent accepts is
// stored exactly once, every other one is refused where the caller sees it; the stored rows
// are read with SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dataclass/test_data_class.h"
#include "rpc/transport.h"
#include "tests/service_process.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace ZelvoE2E;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
namespace R = Zelvo::Analytics::Emitters;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TestDataClass Clicks() {
  return TestDataClass(L"Clicks", L"clicks", L"1",
                       {Field(L"x", L"integer", L"false"), Field(L"label", L"string(8)", L"true")});
}

// Event i: 77 characters for every i below 10^7 (its number padded to seven digits).
std::wstring Event(int i) {
  wchar_t number[16];
  std::swprintf(number, 16, L"%07d", i);
  return L"{\"x\":" + std::to_wstring(i) + L",\"label\":\"queue\",\"pad\":\"" + number +
         L"-abcdefghijklmnopqrstuvwxyz-0123\"}";
}

class EventQueueE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pass rule is exactly-once storage, not speed: a full queue's batch (48 MiB) served by
    // a service under Wine on a loaded machine can take longer than the client's 30 s default,
    // which it would then send again (still stored once, but counted here as a failed send).
    Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_TIMEOUT_MS", std::string("600000"));
    // Debug logging names every application that connects.
    service_ = std::make_unique<ServiceProcess>(dir_.Path(), "",
                                                std::vector<std::string>{"--log-level", "debug"});
    Start();
  }
  void Start() {
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }
  void TearDown() override {
    if (service_->Running()) service_->Stop();
    const std::string log = service_->Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }
  std::string Db() const { return service_->Database(); }

  // The "x" of every stored event, in order.
  std::vector<int> StoredXs() const {
    std::istringstream rows(
        Query(Db(), "SELECT json_extract(record, '$.clicks.x') FROM events ORDER BY 1"));
    std::vector<int> xs;
    for (std::string row; std::getline(rows, row);) xs.push_back(std::stoi(row));
    return xs;
  }

  // How many connections the service accepted, from its log: the start's probe is one.
  int Connections() const {
    const std::string log = service_->Log();
    int n = 0;
    for (std::size_t at = log.find(kConnected); at != std::string::npos;
         at = log.find(kConnected, at + 1)) {
      ++n;
    }
    return n;
  }
  static constexpr const char* kConnected = " from pid ";

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

// What a run of CollectEvent calls came to.
struct Collected {
  std::vector<int> accepted;  // the events' numbers
  std::int64_t refused = 0;   // QuotaExceeded
  std::int64_t other = 0;     // anything else, from CollectEvent or SendEvents
  int fullQueues = 0;         // how often CollectEvent said QuotaExceeded with the service up
};

// Collects events [0, count): on QuotaExceeded it calls SendEvents and, once that succeeded,
// collects the event again. beforeEvent(i) runs before event i.
template <typename BeforeEvent>
Collected CollectAll(AnalyticsSession& session, TestDataClass& clicks, int count, bool* serviceUp,
                     BeforeEvent beforeEvent) {
  Collected run;
  for (int i = 0; i < count; ++i) {
    beforeEvent(i);
    const std::wstring event = Event(i);
    R::AnalyticsResult result = session.CollectEvent(&clicks, event);
    if (result == R::QuotaExceeded) {
      if (*serviceUp) ++run.fullQueues;
      const R::AnalyticsResult sent = session.SendEvents();
      if (sent == R::Success) {
        result = session.CollectEvent(&clicks, event);
      } else if (*serviceUp || sent != R::GenericError) {
        ++run.other;  // the service is up: every batch must be taken
      }
    }
    if (result == R::Success) {
      run.accepted.push_back(i);
    } else if (result == R::QuotaExceeded) {
      ++run.refused;
    } else {
      ++run.other;
    }
  }
  if (session.SendEvents() != R::Success) ++run.other;
  return run;
}

// The pass rule of both runs: every event CollectEvent accepted is stored exactly once (the
// stored numbers are exactly the accepted ones), every other one got QuotaExceeded, and
// nothing else was answered.
void ExpectStoredExactlyOnce(const Collected& run, int count, const std::vector<int>& stored) {
  EXPECT_EQ(run.other, 0);
  EXPECT_EQ(static_cast<std::int64_t>(run.accepted.size()) + run.refused, count);
  EXPECT_EQ(stored.size(), run.accepted.size());
  EXPECT_TRUE(stored == run.accepted) << "the stored events are not the accepted ones";
}

// Natively 1,000,000 events (about 77 MB of events; a full queue holds about 424,000 of
// them), the service away for the first half in the second run. Under a sanitizer fewer,
// still enough to fill the queue: 460,000, the service away for the first 440,000.
int EventCount() { return kSanitized ? 460000 : 1000000; }
int AwayCount() { return kSanitized ? 440000 : EventCount() / 2; }

TEST_F(EventQueueE2ETest, AMillionEventsAreStoredOnceEach) {
  const auto began = std::chrono::steady_clock::now();
  AnalyticsSession session(L"QueueApp", L"1.0", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  bool up = true;
  const int count = EventCount();
  const Collected run = CollectAll(session, clicks, count, &up, [](int) {});
  ExpectStoredExactlyOnce(run, count, StoredXs());
  EXPECT_EQ(run.refused, 0) << "with the service up, every event goes in after a send";
  EXPECT_GE(run.fullQueues, 1) << "the queue must have reached its bound";
  // One session row per batch: as many as the queue was full, and the last one.
  EXPECT_EQ(Count(Db(), "SELECT count(*) FROM sessions"), run.fullQueues + 1);
  std::printf("%d events, %d full queues, %.1f s\n", count, run.fullQueues,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

TEST_F(EventQueueE2ETest, EventsCollectedWhileTheServiceIsAwayAreKeptThenDelivered) {
  const auto began = std::chrono::steady_clock::now();
  AnalyticsSession session(L"QueueApp", L"1.0", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  service_->Stop();
  bool up = false;
  const int count = EventCount();
  const Collected run = CollectAll(session, clicks, count, &up, [&](int i) {
    if (i != AwayCount()) return;
    Start();
    up = true;
  });
  const std::vector<int> stored = StoredXs();
  ExpectStoredExactlyOnce(run, count, stored);
  EXPECT_GT(run.refused, 0) << "the queue must have filled while the service was away";
  // Everything kept while the service was away came through: the first events of all.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), 0);
  std::printf("%d events, %lld refused while the service was away, %.1f s\n", count,
              static_cast<long long>(run.refused),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

// An event nested 510 levels deep would make the service refuse its whole batch: the library
// refuses it alone, and the events beside it are stored.
TEST_F(EventQueueE2ETest, ADeepEventIsRefusedLocallyAndTheOthersAreStored) {
  AnalyticsSession session(L"QueueApp", L"1.0", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  std::wstring deep = L"{\"x\":2,\"deep\":";
  deep += std::wstring(509, L'[') + std::wstring(509, L']') + L"}";  // 510 levels
  EXPECT_EQ(session.CollectEvent(&clicks, Event(1)), R::Success);
  EXPECT_EQ(session.CollectEvent(&clicks, deep), R::MalformedJson);
  EXPECT_EQ(session.CollectEvent(&clicks, Event(3)), R::Success);
  // A data class whose creationTime gives no event time is refused locally too.
  TestDataClass undated = Clicks();
  undated.creationTime = 0;
  EXPECT_EQ(session.CollectEvent(&undated, Event(4)), R::DateTimeFieldIsRequired);
  EXPECT_EQ(session.SendEvents(), R::Success);
  EXPECT_EQ(StoredXs(), (std::vector<int>{1, 3}));
}

// Null pointers and a moved-from session against a service that would answer: GenericError
// and no exchange at all (the service sees no application).
TEST_F(EventQueueE2ETest, NullPointersAndAMovedFromSessionNeverReachTheService) {
  AnalyticsSession session(L"QueueApp", L"1.0", L"", L"");
  EXPECT_EQ(session.GetConsent(nullptr), R::GenericError);
  EXPECT_EQ(session.GetDocumentURLs(nullptr), R::GenericError);
  AnalyticsSession moved(std::move(session));
  AnalyticsSession& from = session;  // NOLINT(bugprone-use-after-move)
  TestDataClass clicks = Clicks();
  ConsentObject consent;
  PrivacyDocuments documents;
  EXPECT_EQ(from.RegisterDataClass(&clicks), R::GenericError);
  EXPECT_EQ(from.CollectEvent(&clicks, Event(1)), R::GenericError);
  EXPECT_EQ(from.SendEvents(), R::GenericError);
  EXPECT_EQ(from.GetConsent(&consent), R::GenericError);
  EXPECT_EQ(from.SetConsent(ProcessingPermissions()), R::GenericError);
  EXPECT_EQ(from.GetDocumentURLs(&documents), R::GenericError);
  // The session it moved to works, and its exchange is the only one the service ever saw
  // besides the probe of the start.
  EXPECT_EQ(moved.GetConsent(&consent), R::Success);
  EXPECT_EQ(Connections(), 2) << service_->Log();
}

}  // namespace
