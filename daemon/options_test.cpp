/*
 * Checks how the daemon's command line becomes an Options value and how the default paths follow
 * from environment values. The parsing tests go through Parse, which supplies the program name,
 * and look at the outcome together with the fields or the error text. The path tests hand the
 * environment values over as plain arguments, so no test has to set a variable.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "daemon/store/paths.h"

namespace Zelvo::Analytics::Daemon {
namespace {

ParseOutcome Parse(std::vector<const char*> args, Options* options, std::string* error) {
  // ParseOptions starts reading at argv[1], so slot 0 must be filled or the first real argument
  // would be skipped. An empty list therefore gives argc 1.
  args.insert(args.begin(), "zelvo-analyticsd");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(OptionsTest, ReadsEveryOption) {
  Options o;
  std::string error;
  // Both spellings of a value are mixed on purpose: "--db=/tmp/a.db" in one argument, "--policy"
  // and "p.json" in two. The numbers differ from the defaults (250 against 30000, 300 against
  // 1024), so an ignored option would show.
  ASSERT_EQ(
      Parse({"--endpoint-dir", "/run/x", "--db=/tmp/a.db", "--policy", "p.json", "--foreground",
             "--log-level", "debug", "--idle-timeout-ms", "250", "--max-connections=300"},
            &o, &error),
      ParseOutcome::kRun)
      << error;
  EXPECT_EQ(o.endpointDir, "/run/x");
  EXPECT_EQ(o.database, "/tmp/a.db");
  EXPECT_EQ(o.policy, "p.json");
  EXPECT_TRUE(o.foreground);
  EXPECT_EQ(o.logLevel, LogLevel::kDebug);
  EXPECT_EQ(o.idleTimeout.count(), 250);
  EXPECT_EQ(o.maxConnections, 300u);
}

TEST(OptionsTest, NoArgumentsRunOnTheDefaults) {
  Options o;
  std::string error;
  EXPECT_EQ(Parse({}, &o, &error), ParseOutcome::kRun);
  EXPECT_TRUE(o.endpointDir.empty());
  EXPECT_TRUE(o.database.empty());
  EXPECT_FALSE(o.foreground);
  EXPECT_EQ(o.idleTimeout.count(), 30000);
}

TEST(OptionsTest, RefusesBadArguments) {
  // "--db" lacks its value and "--db=" has an empty one; both are errors. "--foreground=1" gives a
  // value to a plain flag, and "10s" has text after its digits.
  const std::vector<std::vector<const char*>> kCases = {
      {"--db"},
      {"--db="},
      {"--frobnicate"},
      {"stray"},
      {"--foreground=1"},
      {"--log-level", "loud"},
      {"--idle-timeout-ms", "0"},
      {"--idle-timeout-ms", "10s"},
      {"--max-connections", "-1"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[0]);
    Options o;
    std::string error;
    EXPECT_EQ(Parse(args, &o, &error), ParseOutcome::kError);
    EXPECT_FALSE(error.empty());
  }
  Options o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, &o, &error), ParseOutcome::kHelp);
  EXPECT_EQ(Parse({"--version"}, &o, &error), ParseOutcome::kVersion);
}

TEST(OptionsTest, DefaultDatabaseFollowsTheXdgStateDirectory) {
  EXPECT_EQ(DefaultDatabasePath("/s", "/h"), "/s/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath(nullptr, "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath("", "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  // A relative first value counts as unset, so the result falls back to the home directory.
  EXPECT_EQ(DefaultDatabasePath("relative", "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath(nullptr, nullptr), "");
}

TEST(OptionsTest, DefaultPolicyFollowsTheXdgConfigDirectory) {
  EXPECT_EQ(DefaultPolicyPath("/c", "/h"), "/c/zelvo-analytics/policy.json");
  EXPECT_EQ(DefaultPolicyPath("relative", "/h"), "/h/.config/zelvo-analytics/policy.json");
  EXPECT_EQ(DefaultPolicyPath(nullptr, nullptr), "");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
