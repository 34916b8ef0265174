#include "zelvo/analytics/Session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "session/session_test_peer.h"

namespace {

using Peer = AnalyticsSessionTestPeer;
using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Platform::FixedClock;
using Zelvo::Analytics::Platform::ScopedClockOverride;

constexpr const wchar_t* kUserId = L"{6f9619ff-8b86-d011-b42d-00c04fc964ff}";
constexpr std::int64_t kNow = 1706723102;

class SessionTest : public ::testing::Test {
 protected:
  FixedClock clock_{kNow};
  ScopedClockOverride pin_{&clock_};
};

// What the constructor throws as const char*, or nullptr when it constructs.
const char* ConstructionMessage(const wchar_t* name, const wchar_t* version, const wchar_t* user) {
  try {
    AnalyticsSession session(name, version, user, L"");
  } catch (const char* message) {
    return message;
  }
  return nullptr;
}

TEST_F(SessionTest, ConstructorChecksArgumentsInOrder) {
  struct Case {
    const wchar_t* name;
    const wchar_t* version;
    const wchar_t* user;
    const char* message;
  };
  const Case cases[] = {
      {L"", L"", L"12345", "App name cannot be null or empty"},
      {L"", L"1.0", L"", "App name cannot be null or empty"},
      {L"App", L"", L"12345", "App version cannot be null or empty"},
      {L"App", L"1.0", L"12345", "UserID must be a GUID"},
      {L"App", L"1.0", L"6f9619ff-8b86-d011-b42d-00c04fc964ff", "UserID must be a GUID"},
      {L"App", L"1.0", L" {6f9619ff-8b86-d011-b42d-00c04fc964ff}", "UserID must be a GUID"},
      {L"App", L"1.0", L"", nullptr},
      {L"App", L"1.0", kUserId, nullptr},
      {L"App", L"1.0", L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.name) + L"|" + c.version + L"|" + c.user);
    const char* message = ConstructionMessage(c.name, c.version, c.user);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr) << message;
    } else {
      ASSERT_NE(message, nullptr);
      EXPECT_STREQ(message, c.message);
    }
  }
}

TEST_F(SessionTest, NewSessionIdentity) {
  AnalyticsSession session(L"App", L"2.1", L"", L"launcher");
  const auto& record = session.GetAppSession();
  EXPECT_EQ(record.appName, L"App");
  EXPECT_EQ(record.appVersion, L"2.1");
  EXPECT_EQ(record.dataClassVersion, L"");
  EXPECT_EQ(record.sessionId.size(), 36u);
  EXPECT_EQ(record.sessionNumber, 0);
  EXPECT_EQ(record.userId.size(), 36u);
  EXPECT_NE(record.userId, record.sessionId);
  EXPECT_FALSE(record.osVersion.empty());
  EXPECT_EQ(record.environment, L"Production");
  EXPECT_EQ(record.startTime, kNow);
  EXPECT_EQ(record.appSessionInitiated, L"launcher");
  EXPECT_EQ(session.GetEndTime(), 0);
  EXPECT_TRUE(session.GetQueuedEvents().empty());
  EXPECT_FALSE(session.IsUserIdProvided());
}

TEST_F(SessionTest, GivenUserIdIsKeptAsGiven) {
  AnalyticsSession session(L"App", L"1.0", kUserId, L"");
  EXPECT_EQ(session.GetAppSession().userId, kUserId);
  EXPECT_TRUE(session.IsUserIdProvided());
}

TEST_F(SessionTest, StartTimeBoundaries) {
  AnalyticsSession session(L"App", L"1.0", L"", L"");
  EXPECT_EQ(session.SetStartTime(kNow + 1), StartTimeInFuture);
  EXPECT_EQ(session.GetAppSession().startTime, kNow);
  EXPECT_EQ(session.SetStartTime(kNow), Success);
  EXPECT_EQ(session.SetStartTime(0), Success);
  EXPECT_EQ(session.GetAppSession().startTime, 0);
  // The start time is not compared with the end time.
  ASSERT_EQ(session.SetEndTime(100), Success);
  EXPECT_EQ(session.SetStartTime(kNow), Success);
  EXPECT_EQ(session.GetEndTime(), 100);
}

TEST_F(SessionTest, EndTimeBoundaries) {
  AnalyticsSession session(L"App", L"1.0", L"", L"");
  EXPECT_EQ(session.SetEndTime(kNow - 1), EndTimeBeforeStartTime);
  EXPECT_EQ(session.GetEndTime(), 0);
  EXPECT_EQ(session.SetEndTime(kNow), Success);
  EXPECT_EQ(session.GetEndTime(), kNow);
  EXPECT_EQ(session.SetEndTime(kNow + 86400 * 365), Success);  // the future is fine
}

TEST_F(SessionTest, EndTimeComparesAllSixtyFourBits) {
  AnalyticsSession session(L"App", L"1.0", L"", L"");
  // Differences that a 32-bit comparison would get backwards.
  const std::int64_t wrapsPositive = kNow - (std::int64_t{1} << 32) + 5;
  EXPECT_EQ(session.SetEndTime(wrapsPositive), EndTimeBeforeStartTime);
  EXPECT_EQ(session.SetEndTime(std::numeric_limits<std::int64_t>::min()), EndTimeBeforeStartTime);
  EXPECT_EQ(session.SetEndTime(kNow + (std::int64_t{1} << 31)), Success);
  EXPECT_EQ(session.SetEndTime(std::numeric_limits<std::int64_t>::max()), Success);
}

TEST_F(SessionTest, RefreshRenewsIdentityAndKeepsTheRest) {
  for (const wchar_t* user : {L"", kUserId}) {
    SCOPED_TRACE(user);
    AnalyticsSession session(L"App", L"1.0", user, L"init");
    Peer::Record(session).dataClassVersion = L"7";
    Peer::Record(session).sessionNumber = 3;
    ASSERT_EQ(session.SetEndTime(kNow + 10), Success);
    const auto before = session.GetAppSession();
    clock_.Set(kNow + 60);
    Peer::Refresh(session);
    const auto& after = session.GetAppSession();
    EXPECT_NE(after.sessionId, before.sessionId);
    EXPECT_EQ(after.sessionId.size(), 36u);
    EXPECT_EQ(after.startTime, kNow + 60);
    EXPECT_EQ(after.sessionNumber, 0);
    EXPECT_EQ(session.GetEndTime(), 0);
    if (*user) {
      EXPECT_EQ(after.userId, before.userId);
    } else {
      EXPECT_NE(after.userId, before.userId);
    }
    EXPECT_EQ(after.appName, before.appName);
    EXPECT_EQ(after.appVersion, before.appVersion);
    EXPECT_EQ(after.dataClassVersion, L"7");
    EXPECT_EQ(after.osVersion, before.osVersion);
    EXPECT_EQ(after.environment, before.environment);
    EXPECT_EQ(after.appSessionInitiated, L"init");
    clock_.Set(kNow);
  }
}

TEST_F(SessionTest, CopyKeepsTheQueueAndMoveEmptiesTheSource) {
  AnalyticsSession session(L"App", L"1.0", L"", L"x");
  Peer::Events(session).push_back(L"{\"a\":{}}");
  Peer::Events(session).push_back(L"{\"b\":{}}");

  AnalyticsSession copy(session);
  EXPECT_EQ(copy.GetAppSession().sessionId, session.GetAppSession().sessionId);
  EXPECT_EQ(copy.GetAppSession().userId, session.GetAppSession().userId);
  EXPECT_EQ(copy.GetQueuedEvents(), session.GetQueuedEvents());
  Peer::Events(copy).clear();
  EXPECT_EQ(session.GetQueuedEvents().size(), 2u) << "copies have queues of their own";

  const std::wstring id = session.GetAppSession().sessionId;
  AnalyticsSession moved(std::move(session));
  EXPECT_EQ(moved.GetAppSession().sessionId, id);
  EXPECT_EQ(moved.GetQueuedEvents().size(), 2u);
  EXPECT_TRUE(session.GetQueuedEvents().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(session.GetAppSession().appName.empty());
  EXPECT_TRUE(session.GetAppSession().sessionId.empty());
  EXPECT_TRUE(session.GetAppSession().appSessionInitiated.empty());
  EXPECT_EQ(session.GetAppSession().startTime, kNow) << "numbers stay";

  AnalyticsSession target(L"Other", L"9", L"", L"");
  target = moved;
  EXPECT_EQ(target.GetAppSession().appName, L"App");
  target = std::move(moved);
  EXPECT_EQ(target.GetQueuedEvents().size(), 2u);
  EXPECT_TRUE(moved.GetQueuedEvents().empty());  // NOLINT(bugprone-use-after-move)
  AnalyticsSession& self = target;
  target = self;
  EXPECT_EQ(target.GetQueuedEvents().size(), 2u);
}

TEST(AppSessionTest, DefaultsAndMove) {
  Zelvo::Analytics::Session::AppSession record;
  EXPECT_TRUE(record.appName.empty());
  EXPECT_EQ(record.sessionNumber, 0);
  EXPECT_EQ(record.startTime, 0);
  record.appName = L"a long enough name to live on the heap, not in the small buffer";
  record.sessionNumber = 4;
  record.startTime = 9;
  Zelvo::Analytics::Session::AppSession moved(std::move(record));
  EXPECT_EQ(moved.appName.size(), 63u);
  EXPECT_TRUE(record.appName.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(record.sessionNumber, 4);
  EXPECT_EQ(record.startTime, 9);
  Zelvo::Analytics::Session::AppSession& self = moved;
  moved = std::move(self);
  EXPECT_EQ(moved.appName.size(), 63u);
}

}  // namespace
