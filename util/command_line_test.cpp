#include "util/command_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo::Analytics::Util {
namespace {

TEST(CommandLineTest, WholeNumbersWithinBounds) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  struct Case {
    const char* text;
    long long min, max, expected;
  };
  for (const Case& c : std::vector<Case>{{"1", 1, 10, 1},
                                         {"10", 1, 10, 10},
                                         {"007", 1, 10, 7},
                                         {"0", 0, 5, 0},
                                         {"9223372036854775807", 0, kMax, kMax}}) {
    SCOPED_TRACE(c.text);
    long long n = -1;
    EXPECT_TRUE(ParseWholeNumber(c.text, c.min, c.max, &n));
    EXPECT_EQ(n, c.expected);
  }
  for (const char* bad : {"", "0", "11", "-1", "+1", " 1", "1 ", "1.5", "10s", "0x1"}) {
    SCOPED_TRACE(bad);
    long long n = -1;
    EXPECT_FALSE(ParseWholeNumber(bad, 1, 10, &n));
    EXPECT_EQ(n, -1);
  }
  // Past the type's range: refused, not wrapped around.
  for (const char* huge : {"9223372036854775808", "99999999999999999999"}) {
    SCOPED_TRACE(huge);
    long long n = -1;
    EXPECT_FALSE(ParseWholeNumber(huge, 0, kMax, &n));
    EXPECT_EQ(n, -1);
  }
}

TEST(CommandLineTest, ListsWithAnEmptyItemAreRefused) {
  EXPECT_EQ(SplitList("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitList("nats://h:1"), (std::vector<std::string>{"nats://h:1"}));
  for (const char* holed : {"", ",", "nats://host:1,,", "a,,b", ",a", "a,"}) {
    SCOPED_TRACE(holed);
    EXPECT_TRUE(SplitList(holed).empty());
  }
}

TEST(CommandLineTest, OptionsTakeTheirValueAfterAnEqualsSignOrAsTheNextWord) {
  const char* argv[] = {"prog", "--a=1", "--b", "2", "--c=", "-d=3", "stray", "--e"};
  OptionReader reader(8, argv);
  std::string error;
  std::string_view value;

  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.Name(), "--a");
  EXPECT_TRUE(reader.HasValue());
  ASSERT_TRUE(reader.TakeValue(&value, &error));
  EXPECT_EQ(value, "1");

  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.Name(), "--b");
  EXPECT_FALSE(reader.HasValue());
  ASSERT_TRUE(reader.TakeValue(&value, &error));
  EXPECT_EQ(value, "2");

  ASSERT_TRUE(reader.Next());  // the value "2" was used up
  EXPECT_EQ(reader.Name(), "--c");
  ASSERT_TRUE(reader.TakeValue(&value, &error));
  EXPECT_EQ(value, "");

  ASSERT_TRUE(reader.Next());  // one dash: the word is not split
  EXPECT_EQ(reader.Name(), "-d=3");
  EXPECT_FALSE(reader.HasValue());

  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.Unknown(), "unknown argument 'stray'");

  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.Name(), "--e");
  EXPECT_FALSE(reader.TakeValue(&value, &error));
  EXPECT_EQ(error, "--e needs a value");
  EXPECT_FALSE(reader.Next());

  const char* numbers[] = {"prog", "--n=70000", "--m", "5"};
  OptionReader numbered(4, numbers);
  long long n = 0;
  ASSERT_TRUE(numbered.Next());
  EXPECT_FALSE(numbered.TakeWholeNumber(1, 65535, &n, &error));
  EXPECT_EQ(error, "--n: expected a number from 1 to 65535");
  ASSERT_TRUE(numbered.Next());
  ASSERT_TRUE(numbered.TakeWholeNumber(1, 65535, &n, &error));
  EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace Zelvo::Analytics::Util
