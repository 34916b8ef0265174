#include "daemon/engine/memory_budget.h"

#include <gtest/gtest.h>

namespace Zelvo::Analytics::Daemon {
namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(MemoryBudgetTest, ARequestCostsItsBytesTheirWideCopiesAndItsParsedTokens) {
  EXPECT_EQ(CountTokens(R"({"a":[1,2],"b":{}})"), 7u);
  EXPECT_EQ(CountTokens("plain text"), 0u);
  EXPECT_EQ(RequestCost(1000, 0), 1000 * (1 + 3 * sizeof(wchar_t)));
  EXPECT_EQ(RequestCost(1000, 10), RequestCost(1000, 0) + 10 * kParsedBytesPerToken);
}

TEST(MemoryBudgetTest, TheDefaultBudgetIsThreeEighthsOfTheAddressSpaceWithinBounds) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const struct {
    std::uint64_t addressable;
    std::size_t budgetMb;
  } kCases[] = {
      {2 * kGiB, 768},                 // a 2 GiB address space (32-bit Windows)
      {4 * kGiB - 64 * 1024, 1535},    // large-address-aware on 64-bit Windows (under 4 GiB)
      {std::uint64_t{1} << 47, 2048},  // a 64-bit process
      {100 * 1024 * 1024, 64},         // a tight RLIMIT_AS: never below the option's floor
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addressable);
    EXPECT_EQ(DefaultBudgetMb(c.addressable), c.budgetMb);
  }
}

TEST(MemoryBudgetTest, LargeRequestsLeaveTheReserveToSmallOnes) {
  // The smallest budget keeps three buffers of 2 MiB for reuse; from 512 MiB on, of 16 MiB.
  EXPECT_EQ(KeptForReuse(64 * kMiB), 2 * kMiB);
  EXPECT_EQ(KeptForReuse(2048 * kMiB), 16 * kMiB);
  EXPECT_EQ(LimitFor(64 * kMiB, true), 58 * kMiB);
  EXPECT_EQ(LimitFor(64 * kMiB, false), 58 * kMiB - kSmallReserve);
  EXPECT_EQ(LimitFor(2048 * kMiB, false), 2000 * kMiB - kSmallReserve);
  // A budget too small for a reserve is all anybody's (but for what is kept for reuse).
  EXPECT_EQ(LimitFor(2 * kSmallReserve, false), LimitFor(2 * kSmallReserve, true));
  EXPECT_EQ(LimitFor(2 * kSmallReserve, true), 2 * kSmallReserve - 3 * kMiB);
}

TEST(MemoryBudgetTest, TheBiggestHoldersAreClosedUntilTheBytesFit) {
  const std::size_t limit = 10 * kMiB;
  const std::vector<BudgetHolder> holders{
      {1, 2 * kMiB}, {2, 5 * kMiB}, {3, kMiB / 2}, {4, 3 * kMiB}};
  std::vector<BudgetHolder> close{{9, 9}};
  struct Case {
    std::size_t used, bytes;
    bool fits;
    std::vector<std::uint64_t> closed;
  } cases[] = {
      {8 * kMiB, 2 * kMiB, true, {}},       // fits as it is
      {10 * kMiB, 1 * kMiB, true, {2}},     // the biggest alone makes room
      {10 * kMiB, 8 * kMiB, true, {2, 4}},  // then the next biggest
      {12 * kMiB, 9 * kMiB, false, {}},     // what small holders keep leaves no room
      {kMiB, limit + 1, false, {}},         // more than the limit itself
  };
  for (const Case& c : cases) {
    const bool fits = ChooseEvictions(c.used, c.bytes, limit, holders, &close);
    EXPECT_EQ(fits, c.fits) << c.used << " + " << c.bytes;
    std::vector<std::uint64_t> keys;
    for (const BudgetHolder& h : close) keys.push_back(h.key);
    EXPECT_EQ(keys, c.closed) << c.used << " + " << c.bytes;
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
