// The tool's own logic, without a service: the command line, text conversion, data-class
// files, permission assignments, the progress bar's text, and the database reader's helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/permissions.h"
#include "cli/progress.h"
#include "cli/schema.h"
#include "cli/send.h"
#include "cli/service_probe.h"
#include "cli/text.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {
namespace {

namespace Results = Zelvo::Analytics::Emitters;

TEST(CommandLine, ParsesCommandsOptionsAndArguments) {
  // The expected command is its words joined by one space, as in "consent get". A flag without a
  // value is expected among the options with an empty text.
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;
  };
  // A lone "-" is an argument, not an option. In the third case the bare "--" itself is dropped,
  // and "--odd-name" after it becomes the second argument although it starts with dashes.
  const Case cases[] = {
      {{"register", "a.json"}, "register", {"a.json"}, {}},
      {{"--app", "Shop", "send", "s.json", "-", "--batch-size=5"},
       "send",
       {"s.json", "-"},
       {{"app", "Shop"}, {"batch-size", "5"}}},
      // Global options after the command, flags, and "--" before a dash-led argument.
      {{"send", "s.json", "--app=Shop", "--no-register", "--", "--odd-name"},
       "send",
       {"s.json", "--odd-name"},
       {{"app", "Shop"}, {"no-register", ""}}},
      {{"consent", "get"}, "consent get", {}, {}},
      {{"consent", "set", "marketing=Accepted", "--user-id", "{x}"},
       "consent set",
       {"marketing=Accepted"},
       {{"user-id", "{x}"}}},
      {{"events", "--db", "/tmp/a.db", "--summary"},
       "events",
       {},
       {{"db", "/tmp/a.db"}, {"summary", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " ...");
    const ParseResult parsed = ParseCommandLine(c.args);
    // A refused command line leaves nothing worth comparing, so the test stops here.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.invocation.command, c.command);
    EXPECT_EQ(parsed.invocation.arguments, c.arguments);
    EXPECT_EQ(parsed.invocation.options, c.options);
    EXPECT_FALSE(parsed.invocation.help);
  }
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // a part of the message
  };
  // A command with subcommands has two ways to fail: "consent" alone is told that it needs one,
  // while "consent delete" is reported as one unknown command of two words.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"consent"}, "needs a subcommand"},
      {{"consent", "delete"}, "unknown command 'consent delete'"},
      {{"register"}, "needs SCHEMA.json"},
      {{"register", "a.json", "b.json"}, "too many arguments"},
      {{"consent", "set"}, "needs PERMISSION=VALUE"},
      {{"documents", "--batch-size", "3"}, "unknown option --batch-size for 'documents'"},
      {{"send", "s.json", "--app"}, "--app needs a value"},
      {{"events", "--json=yes"}, "--json takes no value"},
      {{"-x", "register", "a.json"}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ParseResult parsed = ParseCommandLine(c.args);
    // A command line accepted by mistake fails here too: its error is empty, and none of the
    // expected parts can be found in an empty text.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
}

TEST(CommandLine, HelpAndVersionNeedNothingElse) {
  // The loop takes its element type from the first list, so that one must name its type; the
  // others convert to it. "consent --help" and "consent set --help" must pass although, without
  // the help option, both are refused for want of a subcommand or an assignment.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"help", "send"},
                                               {"send", "--help"},
                                               {"consent", "set", "--help"},
                                               {"consent", "--help"}}) {
    const ParseResult parsed = ParseCommandLine(args);
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.invocation.help);
  }
  // The word "help" is not itself the command: the one named after it is, with the help flag set.
  EXPECT_EQ(ParseCommandLine({"help", "send"}).invocation.command, "send");
  EXPECT_TRUE(ParseCommandLine({"--version"}).invocation.version);
}

TEST(CommandLine, EveryCommandHasHelpNamingItsOptions) {
  // With no command given, the help text is the general overview, which also carries the version.
  const std::string overview = HelpText(nullptr, "1.2.3");
  EXPECT_NE(overview.find("1.2.3"), std::string::npos);
  // The loop runs over the tool's own command table, so a command or option added there is checked
  // without a change here.
  for (const CommandSpec& command : Commands()) {
    SCOPED_TRACE(std::string(command.name));
    // The two spaces ask for the name as an indented entry of the list; a mention in running text,
    // after a single space, does not count.
    EXPECT_NE(overview.find("  " + std::string(command.name)), std::string::npos);
    const std::string help = HelpText(&command, "1.2.3");
    EXPECT_NE(help.find("Usage: zelvo-analytics [OPTIONS] " + std::string(command.name)),
              std::string::npos);
    for (const OptionSpec& option : command.options) {
      EXPECT_NE(help.find("--" + std::string(option.name)), std::string::npos);
    }
    // Asked of each command's help, whether or not the command has the option in its own list.
    EXPECT_NE(help.find("--endpoint-dir"), std::string::npos);
  }
}

TEST(CommandLine, CountsAreWholePositiveNumbers) {
  // The second argument is the largest count allowed, itself included: with 10, both 1 and 10 are
  // taken, while 0 and 11 are refused.
  EXPECT_EQ(ParseCount("1", 10), 1u);
  EXPECT_EQ(ParseCount("10", 10), 10u);
  // The whole text must be digits, so a sign, a leading space, a fraction or an exponent is
  // refused. The twenty-digit number is above 2^64 - 1: it must be refused as too large and not
  // wrap round into the range.
  for (const char* bad : {"", "0", "11", "-1", "+1", "1.5", "1e3", " 1", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCount(bad, 10).has_value());
  }
}

TEST(Text, Utf8RoundTripsEveryPlane) {
  // One character for each UTF-8 length, of 1, 2, 3 and 4 bytes, and a plain letter at the end
  // that shows whether decoding is still in step after the longest one.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  std::wstring wide;
  ASSERT_TRUE(Zelvo::Text::DecodeUtf8(text, &wide));
  // Where wchar_t has 2 bytes, the emoji lies above U+FFFF and takes a surrogate pair, which makes
  // 6 units; with 4 bytes each of the five characters is one unit.
  EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 6u : 5u);
  EXPECT_EQ(wide[1], L'\u00E9');
  EXPECT_EQ(Zelvo::Text::EncodeUtf8Replacing(wide), text);
}

TEST(Text, RefusesMalformedUtf8) {
  const char* cases[] = {
      "\x80",              // a continuation byte alone
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // cut short
      "\xFF",
  };
  for (const char* bad : cases) {
    std::wstring wide;
    EXPECT_FALSE(Zelvo::Text::DecodeUtf8(bad, &wide))
        << Zelvo::Text::EncodeUtf8Replacing(std::wstring(bad, bad + 1));
  }
}

// Many of the tests below share this sample and depend on its details: the three fields give
// nullable as a boolean, as a text and not at all, and the last two have no name. The raw string
// needs its json delimiter because the types, such as "string(40)", hold a bracket followed by a
// quote, which would end a plain raw string.
constexpr const char* kSample = R"json({
  "name": "Page view", "id": "PageView", "version": "1",
  "fields": [
    {"name": "Page", "id": "page", "type": "string(40)", "nullable": false},
    {"id": "duration_ms", "type": "integer", "nullable": "False"},
    {"id": "referrer", "type": "string(80)"}
  ]})json";

TEST(DataClassFile, BecomesADataClassWithDefaults) {
  JsonDataClass dataClass;
  std::string error;
  ASSERT_TRUE(ParseDataClass(kSample, &dataClass, &error)) << error;
  EXPECT_EQ(dataClass.name, L"Page view");
  EXPECT_EQ(dataClass.id, L"PageView");
  EXPECT_EQ(dataClass.version, L"1");
  const auto fields = dataClass.GetFields();
  // Must hold before the iterator below is stepped through three fields.
  ASSERT_EQ(fields.size(), 3u);
  auto it = fields.begin();
  EXPECT_EQ(it->name, L"Page");
  EXPECT_EQ(it->type, L"string(40)");
  EXPECT_EQ(it->nullable, L"false");  // a JSON boolean becomes the library's text
  ++it;
  EXPECT_EQ(it->name, L"duration_ms");  // the name defaults to the id
  EXPECT_EQ(it->nullable, L"False");    // a text is kept as written
  ++it;
  // A field that says nothing about nullable may be null.
  EXPECT_EQ(it->nullable, L"true");
  EXPECT_NE(dataClass.Describe().find(L"duration_ms integer"), std::wstring::npos);

  // A numeric version is taken as its text.
  ASSERT_TRUE(
      ParseDataClass(R"({"name":"n","id":"i","version":2,"fields":[]})", &dataClass, &error));
  // The object still held the sample's data, so this and the next line also show that a second
  // parse replaces the version and the fields and does not add to them.
  EXPECT_EQ(dataClass.version, L"2");
  EXPECT_TRUE(dataClass.GetFields().empty());
}

TEST(DataClassFile, NamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A number is taken as text for the version only: an id of 5 is refused. A nullable of 0 is
  // refused as well, not read as false. Misspelled members are errors, so a typing slip cannot
  // quietly leave a default in force. Positions in the text count from 1, fields from 0.
  const Case cases[] = {
      {"not json", "line 1, column 1: invalid literal"},
      {"[1]", "not a JSON object"},
      {"\xFF{}", "not UTF-8"},
      {R"({"id":"i","version":"1","fields":[]})", "\"name\" is missing"},
      {R"({"name":"n","id":5,"version":"1","fields":[]})", "\"id\" must be a text"},
      {R"({"name":"n","id":"i","version":"1"})", "\"fields\" must be an array"},
      {R"({"name":"n","id":"i","version":"1","fields":[],"feilds":[]})",
       "unknown member \"feilds\""},
      {R"({"name":"n","id":"i","version":"1","fields":[3]})", "fields[0]: must be an object"},
      {R"({"name":"n","id":"i","version":"1","fields":[{"id":"a"}]})",
       "fields[0]: \"type\" is missing"},
      {R"({"name":"n","id":"i","version":"1","fields":[{"id":"a","type":"t","nulable":true}]})",
       "fields[0]: unknown member \"nulable\""},
      {R"({"name":"n","id":"i","version":"1","fields":[{"id":"a","type":"t","nullable":0}]})",
       "\"nullable\" must be a boolean or a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDataClass dataClass;
    std::string error;
    EXPECT_FALSE(ParseDataClass(c.text, &dataClass, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(DataClassFile, HintsAtWhatTheServiceRefuses) {
  JsonDataClass dataClass;
  std::string error;
  ASSERT_TRUE(ParseDataClass(kSample, &dataClass, &error));
  EXPECT_TRUE(RegistrationHints(dataClass).empty());
  // This parses, since the members are all there with the right types; the faults lie in the
  // values. They are an empty class id, an empty id in fields[1] and the id "a" used by both
  // fields[0] and fields[2], one hint each and in that order.
  const char* faulty = R"({"name":"n","id":"","version":"1","fields":[)"
                       R"({"id":"a","type":"t"},{"id":"","type":"t"},{"id":"a","type":"u"}]})";
  ASSERT_TRUE(ParseDataClass(faulty, &dataClass, &error));
  const std::vector<std::string> hints = RegistrationHints(dataClass);
  // The hints are read by index below, so a shorter list must end the test here.
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_NE(hints[0].find("\"id\" is empty"), std::string::npos);
  EXPECT_NE(hints[1].find("fields[1]"), std::string::npos);
  EXPECT_NE(hints[2].find("\"a\""), std::string::npos);
}

TEST(DataClassFile, FindsAbsentFieldsThatAreNotNullable) {
  JsonDataClass dataClass;
  std::string error;
  ASSERT_TRUE(ParseDataClass(kSample, &dataClass, &error));
  // The sample's duration_ms has the text "False" with a capital, and still counts as not
  // nullable. The names come in the order of the class's fields.
  EXPECT_EQ(MissingRequiredFields(dataClass, L"{\"referrer\":\"x\"}"),
            (std::vector<std::wstring>{L"page", L"duration_ms"}));
  // Null is present (the library's check names that one); unknown members do not count.
  EXPECT_EQ(MissingRequiredFields(dataClass, L"{\"page\":null,\"duration_ms\":1,\"x\":2}"),
            std::vector<std::wstring>{});
  // Text that cannot be parsed gives no names, so an empty result alone does not prove an event
  // complete.
  EXPECT_TRUE(MissingRequiredFields(dataClass, L"not json").empty());
}

TEST(DataClassFile, TheRefusingFieldIsFoundWithTheLibrarysOwnCheck) {
  JsonDataClass dataClass;
  std::string error;
  ASSERT_TRUE(ParseDataClass(kSample, &dataClass, &error));
  // The result is an input here: the refusal already received, for which the field is looked up.
  struct Case {
    const wchar_t* event;
    AnalyticsResult result;
    const wchar_t* field;  // nullptr: none
  };
  // The first page name has 51 characters against the 40 of its type. That event also lacks
  // duration_ms, yet page is expected, because the result given is FieldValueTooLong. In the last
  // case both required fields are absent, but MalformedJson concerns the event as a whole, so no
  // field is named.
  const Case cases[] = {
      {L"{\"page\":\"this page name is much longer than forty characters\"}",
       Results::FieldValueTooLong, L"page"},
      {L"{\"page\":\"home\",\"duration_ms\":\"fast\"}", Results::GenericError, L"duration_ms"},
      {L"{\"page\":\"home\",\"duration_ms\":null}", Results::RequiredFieldIsMissing,
       L"duration_ms"},
      {L"{}", Results::MalformedJson, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Zelvo::Text::EncodeUtf8Replacing(c.event));
    const auto field = RefusingField(dataClass, c.event, c.result);
    if (c.field == nullptr) {
      EXPECT_FALSE(field.has_value());
    } else {
      // The optional is dereferenced next, which needs a value in it.
      ASSERT_TRUE(field.has_value());
      EXPECT_EQ(field->id, c.field);
    }
  }
}

TEST(ServiceAnswers, ErrorRepliesAreReadAsTheLibraryReadsThem) {
  struct Case {
    const wchar_t* reply;
    const char* name;  // nullptr: not an error reply
    AnalyticsResult result;
    const char* message;
  };
  // In "A::ERROR::{...}" the JSON starts after the fourth colon. An unknown code keeps its own
  // name, as SomethingNew does, while its result falls back to GenericError. An empty list, or a
  // last element that is no text, makes the reply no error reply at all.
  const Case cases[] = {
      {L"ZelvoAnalytics::ERROR::{\"Results\":[\"ErrorCode:QuotaExceeded\"]}", "QuotaExceeded",
       Results::QuotaExceeded, ""},
      // Without a header (fewer than four ':', so nothing is cut).
      {L"{\"Results\":[\"ErrorCode:QuotaExceeded\"]}", "QuotaExceeded", Results::QuotaExceeded, ""},
      // The last element decides; the service's own words.
      {L"A::ERROR::{\"Results\":[\"ErrorCode:MalformedJson\",\"ErrorCode:"
       L"InvalidDataclassRegistration\"],"
       L"\"Message\":\"two fields have the id a\"}",
       "InvalidDataclassRegistration", Results::InvalidDataclassRegistration,
       "two fields have the id a"},
      {L"A::ERROR::{\"Results\":[\"ErrorCode:SomethingNew\"]}", "SomethingNew",
       Results::GenericError, ""},
      {L"", nullptr, Results::GenericError, ""},
      {L"A::ERROR::{\"Results\":[]}", nullptr, Results::GenericError, ""},
      {L"A::ERROR::{\"Results\":[5]}", nullptr, Results::GenericError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Zelvo::Text::EncodeUtf8Replacing(c.reply));
    const auto refusal = ReadErrorReply(c.reply);
    if (c.name == nullptr) {
      EXPECT_FALSE(refusal.has_value());
      // For these cases only the absence of a refusal counts; their result and message are
      // fillers.
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->name, c.name);
    EXPECT_EQ(refusal->result, c.result);
    EXPECT_EQ(refusal->message, c.message);
  }
}

TEST(ServiceAnswers, TheRegistrationDocumentIsTheLibrarys) {
  JsonDataClass dataClass;
  std::string error;
  ASSERT_TRUE(ParseDataClass(kSample, &dataClass, &error));
  // The whole text is compared, so the order of the members counts too: each field is written as
  // id, name, nullable, type, whatever order the file had. Defaults are written out, as with the
  // name and the nullable of referrer, and "False" keeps its capital.
  EXPECT_EQ(RegistrationDocument(dataClass),
            L"{\"name\":\"Page view\",\"id\":\"PageView\",\"version\":\"1\",\"fields\":["
            L"{\"id\":\"page\",\"name\":\"Page\",\"nullable\":\"false\",\"type\":\"string(40)\"},"
            L"{\"id\":\"duration_ms\",\"name\":\"duration_ms\",\"nullable\":\"False\","
            L"\"type\":\"integer\"},"
            L"{\"id\":\"referrer\",\"name\":\"referrer\",\"nullable\":\"true\","
            L"\"type\":\"string(80)\"}]}");
}

TEST(Permissions, ReadsAssignmentsInAnyLetterCase) {
  PermissionChanges changes;
  std::string error;
  ASSERT_TRUE(ParsePermissionChanges({"marketing=accepted", "product_enhancement=REJECTED"},
                                     &changes, &error))
      << error;
  // Only two of the three permissions are named; support is missing.
  EXPECT_FALSE(changes.NamesAll());
  ProcessingPermissions permissions;
  // Set beforehand to show that ApplyTo leaves a permission alone when no assignment names it:
  // support is still Accepted in the text below.
  permissions.support = ProcessingPermissions::Accepted;
  changes.ApplyTo(&permissions);
  EXPECT_EQ(DescribePermissions(permissions),
            "marketing=Accepted support=Accepted product_enhancement=Rejected");

  ASSERT_TRUE(ParsePermissionChanges(
      {"support=Unknown", "marketing=Rejected", "product_enhancement=Accepted"}, &changes, &error));
  // Assigning Unknown counts as naming the permission, so support=Unknown completes the three.
  EXPECT_TRUE(changes.NamesAll());
}

TEST(Permissions, RefusesWhatIsNotAnAssignment) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  // An empty value is quoted as '' and refused, not read as Unknown. A permission given twice is
  // an error, so the last one does not silently win.
  const Case cases[] = {
      {{"marketing"}, "not PERMISSION=VALUE"},
      {{"ads=Accepted"}, "unknown permission 'ads'"},
      {{"marketing=Yes"}, "'Yes' is not Accepted"},
      {{"marketing="}, "'' is not Accepted"},
      {{"support=Accepted", "support=Rejected"}, "'support' is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PermissionChanges changes;
    std::string error;
    EXPECT_FALSE(ParsePermissionChanges(c.words, &changes, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A number cast to the type must still give a text that can be printed.
  EXPECT_EQ(PermissionText(static_cast<PermissionValue>(7)), "Unknown");
}

TEST(ProgressBar, ShowsTheShareDone) {
  // The arguments are the lines done, the total and the bar's width in characters: 5 of 10 at
  // width 10 fills five places and reads 50%.
  EXPECT_EQ(Progress::Render(0, 10, 10), "[          ] 0%  0/10 lines");
  EXPECT_EQ(Progress::Render(5, 10, 10), "[#####     ] 50%  5/10 lines");
  // More lines than the total are held at the total, in the bar, the percentage and the count
  // alike, so the bar never grows past its brackets.
  EXPECT_EQ(Progress::Render(12, 10, 10), "[##########] 100%  10/10 lines");
  // A total of 0 leaves no share to work out, so the bar and the percentage are dropped and the
  // count stands alone.
  EXPECT_EQ(Progress::Render(1234, 0, 10), "1234 lines");  // total unknown
}

// Every text the tool prints from the service or its database goes through Printable: the
// one table of what reaches the terminal and what is escaped.
TEST(Printable, EscapesEveryControlThatCouldSteerOrDisguiseTheTerminal) {
  // The input is a std::string and not a C string because one case has a NUL in the middle, which
  // needs its length given.
  struct Case {
    std::string in;
    std::string text;  // EscapeStyle::kText
    std::string json;  // EscapeStyle::kJson
  };
  const Case kCases[] = {
      {"plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      // C0 controls: escape sequences, newlines that forge lines, bell, NUL.
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\u001b[2Jb"},
      {"a\x1b]0;title\x07", "a\\x1b]0;title\\x07", "a\\u001b]0;title\\u0007"},
      {"x\ny\rz\t", "x\\x0ay\\x0dz\\x09", "x\\u000ay\\u000dz\\u0009"},
      {std::string("n\0n", 3), "n\\x00n", "n\\u0000n"},
      // DEL.
      {"c\x7f", "c\\x7f", "c\\u007f"},
      // C1 controls, as UTF-8: U+009B (CSI), U+0085 (NEL), U+0080, U+009F.
      {"\xC2\x9B"
       "2J",
       "\\u{009b}2J", "\\u009b2J"},
      {"\xC2\x85\xC2\x80\xC2\x9F", "\\u{0085}\\u{0080}\\u{009f}", "\\u0085\\u0080\\u009f"},
      {"\xC2\xA0ok", "\xC2\xA0ok", "\xC2\xA0ok"},  // U+00A0 is no control
      // Bidirectional controls: U+200E/F, U+202A-E, U+2066-9; their neighbours are kept.
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u{200e}\\u{200f}", "\\u200e\\u200f"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u{202e}txt.exe", "evil\\u202etxt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}",
       "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},  // U+200D, U+202F, U+2065, U+206A
      // Bytes that are no UTF-8: a lone C1 byte (CSI in an 8-bit terminal), a cut sequence,
      // an overlong form, an encoded surrogate.
      {"\x9b"
       "2J",
       "\\x9b2J", "\\ufffd2J"},
      {"a\xE2\x80", "a\\xe2\\x80", "a\\ufffd\\ufffd"},
      {"\xC0\xAF", "\\xc0\\xaf", "\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // Without a style the text form is used, so a caller that wants JSON must ask for it.
    EXPECT_EQ(Printable(c.in), c.text);
    EXPECT_EQ(Printable(c.in, EscapeStyle::kJson), c.json);
  }
  // Wide text from the library takes the same way.
  EXPECT_EQ(Printable(std::wstring(L"a\x1b\x9b\x202E")), "a\\x1b\\u{009b}\\u{202e}");
}

}  // namespace
}  // namespace Cli
}  // namespace Zelvo
