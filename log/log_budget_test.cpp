#include "log/log_budget.h"

#include <gtest/gtest.h>

namespace Zelvo::Analytics::Daemon {
namespace {

using namespace std::chrono_literals;

TEST(LineBudgetTest, ABurstThenTheRateAndWhatWasHeldBackIsTold) {
  LineBudget budget(3, 2);
  const LineBudget::Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(t0));
  EXPECT_FALSE(budget.Take(t0));
  EXPECT_FALSE(budget.Take(t0 + 100ms));
  EXPECT_EQ(budget.TakeHeldBackLine(),
            "2 log line(s) about client processes held back (more than 2 a second from all "
            "processes together)");
  EXPECT_EQ(budget.TakeHeldBackLine(), "");  // told once
  // Half a second later: one line's worth (2 a second), not more.
  EXPECT_TRUE(budget.Take(t0 + 600ms));
  EXPECT_FALSE(budget.Take(t0 + 600ms));
  // Idle for long: the burst again, never more than it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(t0 + 60s));
  EXPECT_FALSE(budget.Take(t0 + 60s));
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
