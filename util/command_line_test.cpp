#include "util/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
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

TEST(CommandLineTest, UrlListsWithAHoleAreRefusedWithOneText) {
  std::vector<std::string> urls{"kept"};
  std::string error;
  ASSERT_TRUE(ReadUrlList("--nats", "nats://a:1,nats://b:2", &urls, &error));
  EXPECT_EQ(urls, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  for (const char* holed : {"", "a,,b", "a,"}) {
    SCOPED_TRACE(holed);
    urls = {"kept"};
    EXPECT_FALSE(ReadUrlList("--nats", holed, &urls, &error));
    EXPECT_EQ(error, "--nats needs one or more server URLs, none of them empty");
    EXPECT_EQ(urls, std::vector<std::string>{"kept"});
  }
}

// A program's options read by a table: each kind of reader, and the outcomes.
struct Sample {
  bool flag = false;
  std::string name = "default";
  std::string any = "default";
  int count = 0;
  std::chrono::milliseconds wait{0};
  std::optional<long long> bound;
  std::vector<std::string> servers;
};
constexpr char kNeeds[] = "a NAME";
constexpr char kBound[] = "expected a bound from 0 (none) to 9";
bool ParseColour(std::string_view text, int* colour) {
  if (text != "red" && text != "blue") return false;
  *colour = text == "red" ? 1 : 2;
  return true;
}
struct Coloured {
  int colour = 0;
};
constexpr char kColours[] = "red or blue";
const OptionRule<Sample> kSampleRules[] = {
    {"--flag", OptionReaders::Flag<&Sample::flag>},
    {"--name", OptionReaders::Text<&Sample::name, kNeeds>},
    {"--any", OptionReaders::AnyText<&Sample::any>},
    {"--count", OptionReaders::Number<&Sample::count, 1, 10>},
    {"--wait", OptionReaders::Number<&Sample::wait, 0, 1000>},
    {"--bound", OptionReaders::Number<&Sample::bound, 0, 9, kBound>},
    {"--servers", OptionReaders::UrlList<&Sample::servers>},
};
const OptionRule<Coloured> kColouredRules[] = {
    {"--colour", OptionReaders::Choice<&Coloured::colour, ParseColour, kColours>},
};

ParseOutcome ReadSample(std::vector<const char*> args, Sample* sample, std::string* error) {
  args.insert(args.begin(), "prog");
  return ReadOptions(static_cast<int>(args.size()), args.data(), kSampleRules, sample, error);
}

TEST(CommandLineTest, ATableOfRulesReadsEachKindOfOption) {
  Sample s;
  std::string error;
  ASSERT_EQ(ReadSample({"--flag", "--name=n", "--any", "", "--count", "3", "--wait=250", "--bound",
                        "0", "--servers", "a,b"},
                       &s, &error),
            ParseOutcome::kRun)
      << error;
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.any, "");
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.wait.count(), 250);
  EXPECT_EQ(s.bound, 0);
  EXPECT_EQ(s.servers, (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::vector<const char*> args;
    ParseOutcome outcome;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help", "--nothing"}, ParseOutcome::kHelp, ""},
           {{"-h"}, ParseOutcome::kHelp, ""},
           {{"--version"}, ParseOutcome::kVersion, ""},
           {{"--version=2"}, ParseOutcome::kError, "--version takes no value"},
           {{"--flag=yes"}, ParseOutcome::kError, "--flag takes no value"},
           {{"--name="}, ParseOutcome::kError, "--name needs a NAME"},
           {{"--name"}, ParseOutcome::kError, "--name needs a value"},
           {{"--count", "11"}, ParseOutcome::kError, "--count: expected a number from 1 to 10"},
           {{"--bound=10"}, ParseOutcome::kError, "--bound: expected a bound from 0 (none) to 9"},
           {{"--servers", ","},
            ParseOutcome::kError,
            "--servers needs one or more server URLs, none of them empty"},
           {{"--count", "2", "extra"}, ParseOutcome::kError, "unknown argument 'extra'"},
       }) {
    SCOPED_TRACE(c.args[0]);
    Sample other;
    error.clear();
    EXPECT_EQ(ReadSample(c.args, &other, &error), c.outcome);
    EXPECT_EQ(error, c.error);
  }

  const char* colour[] = {"prog", "--colour", "green", "--colour=blue"};
  Coloured coloured;
  EXPECT_EQ(ReadOptions(4, colour, kColouredRules, &coloured, &error), ParseOutcome::kError);
  EXPECT_EQ(error, "--colour: expected red or blue, not 'green'");
  EXPECT_EQ(ReadOptions(2, colour + 2, kColouredRules, &coloured, &error), ParseOutcome::kRun);
  EXPECT_EQ(coloured.colour, 2);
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
