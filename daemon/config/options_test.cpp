/*
 * Tests the parsing of the command line, the text of the help and the default paths of the
 * database and the policy. The parsing tests go through the Parse helper, which supplies the
 * program's name, and compare both the outcome and the exact error text, so rewording a message
 * means changing the table of cases here. The path tests pass the directories in as arguments and
 * so do not depend on the environment of the test run.
 */
#include "daemon/config/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "daemon/store/paths.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// ParseOptions starts at argv[1], so a name has to fill argv[0]. The vector is taken by value,
// which lets the insertion leave the caller's list alone.
ParseOutcome Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "zelvo-analyticsd");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// Mixes the two accepted spellings, "--db=/tmp/a.db" and "--policy p.json", in one command line.
// The forwarding and size options have their own test further down.
TEST(OptionsTest, ReadsEveryOption) {
  Options o;
  std::string error;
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

// With no arguments the member initialisers of Options must survive the parse.
TEST(OptionsTest, NoArgumentsRunOnTheDefaults) {
  Options o;
  std::string error;
  EXPECT_EQ(Parse({}, &o, &error), ParseOutcome::kRun);
  EXPECT_TRUE(o.endpointDir.empty());
  EXPECT_TRUE(o.database.empty());
  EXPECT_FALSE(o.foreground);
  EXPECT_EQ(o.idleTimeout.count(), 30000);
}

// The numeric cases sit just outside a bound (0 where 1 is the lowest, 36501 where 36500 is the
// highest) or are not plain numbers ("10s"). In the last case each option is valid alone, and it
// is the check in ParseOptions itself that refuses the pair.
TEST(OptionsTest, RefusesBadArgumentsWithTheirTexts) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const std::vector<Case> kCases = {
      {{"--db"}, "--db needs a value"},
      {{"--db="}, "--db needs a non-empty value"},
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
      {{"stray"}, "unknown argument 'stray'"},
      {{"--foreground=1"}, "--foreground takes no value"},
      {{"--help=1"}, "--help takes no value"},
      {{"--log-level", "loud"}, "--log-level: expected error, warning, info or debug, not 'loud'"},
      {{"--idle-timeout-ms", "0"},
       "--idle-timeout-ms: expected a number of milliseconds from 1 to 86400000"},
      {{"--idle-timeout-ms", "10s"},
       "--idle-timeout-ms: expected a number of milliseconds from 1 to 86400000"},
      {{"--max-connections", "-1"}, "--max-connections: expected a number from 1 to 1000000"},
      {{"--keep-days", "36501"},
       "--keep-days: expected a number of days from 0 (no age limit) to 36500"},
      {{"--forward-nats", "nats://a:1,,nats://b:2"},
       "--forward-nats needs one or more server URLs, none of them empty"},
      {{"--forward-otlp="}, "--forward-otlp needs a URL"},
      {{"--metrics", ""}, "--metrics needs HOST:PORT"},
      {{"--forward-nats", "nats://a:1", "--forward-otlp", "https://c/v1/logs"},
       "--forward-nats and --forward-otlp exclude each other"},
  };
  // Options and error are new for each case, so one case cannot pass on what another left behind.
  // The trace names the first argument of a failing case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    Options o;
    std::string error;
    EXPECT_EQ(Parse(c.args, &o, &error), ParseOutcome::kError);
    EXPECT_EQ(error, c.error);
  }
  // Help and version are outcomes of their own, not errors, so they stand outside the table.
  Options o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, &o, &error), ParseOutcome::kHelp);
  EXPECT_EQ(Parse({"--version"}, &o, &error), ParseOutcome::kVersion);
}

// Zero must be accepted for --max-db-mb and stay distinct from an option not given: an unset
// optional would not compare equal to 0. 64 is the lowest memory budget allowed, and the URLs keep
// their order.
TEST(OptionsTest, ReadsTheForwardingAndTheLimits) {
  Options o;
  std::string error;
  ASSERT_EQ(Parse({"--forward-nats=nats://a:1,nats://b:2", "--max-db-mb", "0", "--keep-days=7",
                   "--max-memory-mb", "64"},
                  &o, &error),
            ParseOutcome::kRun)
      << error;
  EXPECT_EQ(o.forwardNats, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_EQ(o.maxDbMb, 0);
  EXPECT_EQ(o.keepDays, 7);
  EXPECT_EQ(o.maxMemoryMb, 64u);
}

// The help says what this build can do: the caller tells whether it can forward.
TEST(OptionsTest, HelpSaysWhetherThisBuildForwards) {
  EXPECT_NE(UsageText(true).find("JetStream servers"), std::string::npos);
  EXPECT_EQ(UsageText(true).find("not available"), std::string::npos);
  EXPECT_NE(UsageText(false).find("not available: this build has no forwarding"),
            std::string::npos);
  // Forwarding over OTLP is offered even when the build has no NATS client.
  EXPECT_NE(ForwardingUsage(false).find("--forward-otlp URL"), std::string::npos);
}

// The first argument stands for the XDG directory, the second for the home directory. A null,
// empty or relative XDG value falls back to the home directory, and with neither the result is an
// empty path.
TEST(OptionsTest, DefaultDatabaseFollowsTheXdgStateDirectory) {
  EXPECT_EQ(DefaultDatabasePath("/s", "/h"), "/s/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath(nullptr, "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath("", "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath("relative", "/h"), "/h/.local/state/zelvo-analytics/analytics.db");
  EXPECT_EQ(DefaultDatabasePath(nullptr, nullptr), "");
}

// The same fallback as for the database, but under .config.
TEST(OptionsTest, DefaultPolicyFollowsTheXdgConfigDirectory) {
  EXPECT_EQ(DefaultPolicyPath("/c", "/h"), "/c/zelvo-analytics/policy.json");
  EXPECT_EQ(DefaultPolicyPath("relative", "/h"), "/h/.config/zelvo-analytics/policy.json");
  EXPECT_EQ(DefaultPolicyPath(nullptr, nullptr), "");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
