// The database's write state and the once-a-second limit of repeating warnings, on a clock
// the test moves.
#include "daemon/storage/write_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/repeat_limit.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeTime {
  Clock::time_point now = Clock::time_point() + 1h;
  std::function<Clock::time_point()> Source() {
    return [this] { return now; };
  }
};

TEST(RepeatLimitTest, AtMostOneLineASecondAndTheNextSaysHowManyWereHeldBack) {
  FakeTime time;
  std::vector<std::string> written;
  RepeatLimit limit(
      LogLevel::kWarning, 1s, [&](LogLevel, std::string_view line) { written.emplace_back(line); },
      time.Source());
  // A storm: 1000 lines within 10 ms, then more a second later.
  for (int i = 0; i < 1000; ++i) {
    limit.Write("full");
    time.now += 10us;
  }
  EXPECT_EQ(limit.HeldBack(), 999);
  time.now += 1s;
  limit.Write("full");
  limit.Write("full");
  EXPECT_EQ(written, (std::vector<std::string>{"full", "full (999 more held back)"}));
  EXPECT_EQ(limit.HeldBack(), 1);
}

TEST(WriteStateTest, FailingWaitsLongerEachTimeAndEndsWithTheFirstWrite) {
  FakeTime time;
  std::vector<std::string> published;
  WriteState state([&](const std::string& text) { published.push_back(text); }, time.Source());
  EXPECT_FALSE(state.Waiting());
  state.Failed(L"the disk is full", L"2024-01-31T17:45:02Z");
  EXPECT_TRUE(state.Failing());
  EXPECT_TRUE(state.Waiting());
  // The waits: 100 ms, then doubling up to 5 s.
  const std::chrono::milliseconds kWaits[] = {100ms,  200ms,  400ms,  800ms,
                                              1600ms, 3200ms, 5000ms, 5000ms};
  for (const auto wait : kWaits) {
    SCOPED_TRACE(wait.count());
    time.now += wait - 1ms;
    EXPECT_TRUE(state.Waiting());
    time.now += 1ms;
    EXPECT_FALSE(state.Waiting());
    state.Failed(L"the disk is full", L"2024-01-31T17:45:09Z");
  }
  // Published once for the spell (the time it began), once when it ends.
  state.Succeeded();
  EXPECT_FALSE(state.Failing());
  EXPECT_FALSE(state.Waiting());
  EXPECT_EQ(published, (std::vector<std::string>{
                           "cannot write (the disk is full) since 2024-01-31T17:45:02Z", ""}));
  // A new spell waits 100 ms again.
  state.Failed(L"an I/O error", L"2024-01-31T18:00:00Z");
  time.now += 100ms;
  EXPECT_FALSE(state.Waiting());
  EXPECT_EQ(published.back(), "cannot write (an I/O error) since 2024-01-31T18:00:00Z");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
