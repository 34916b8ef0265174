// The tool as a user meets it, one table: a command line, the exit status it must give and a
// text that its output (standard output and error together) must hold. No service runs: the
// endpoint is a directory where none listens.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace Zelvo {
namespace Cli {
namespace {

// The text only has to occur somewhere in the output. An "@" in it is replaced as in the
// arguments, so a path can be expected without knowing the folder's random name.
struct CliCase {
  std::vector<std::string> args;  // "@" in an argument stands for the case's scratch folder
  // In the table 0 goes with help, 2 with a command line or input file that cannot be used, and 1
  // with a service that is not reached or an event that is refused.
  int exitStatus;
  std::string text;
};

const CliCase kCases[] = {
    {{"-h"}, 0, "Usage: zelvo-analytics [OPTIONS] COMMAND"},
    {{"help", "consent"}, 0, "consent get   show the user's consent record"},
    {{"consent", "--help"}, 0, "consent set   change the user's processing permissions"},
    {{"consent", "get", "-h"}, 0, "Usage: zelvo-analytics [OPTIONS] consent get"},
    {{"send", "-h"}, 0, "--batch-size N"},
    {{"sned", "a.json"}, 2, "unknown command 'sned'; did you mean 'send'?"},
    {{"evnets"}, 2, "did you mean 'events'?"},
    {{"events", "--follow", "--summary"}, 2, "--follow and --summary cannot go together"},
    {{"events", "--db", "@/missing.db"},
     2,
     "@/missing.db: cannot be read: No such file or directory (has the service run with it?"},
    {{"events", "--db", "@", "--summary", "--json"}, 2, "@: cannot be read: Is a directory"},
    {{"events", "--db", "@/syntax.json"}, 2, "@/syntax.json: cannot be read: "},
    {{"backup", "--db", "@/missing.db", "@/copy.db"},
     2,
     "backup: @/missing.db: cannot be read: No such file or directory"},
    {{"backup", "--db", "@/syntax.json", "@/copy.db"}, 2, "@/syntax.json: not a database of the"},
    {{"events", "--all", "--limit", "5"}, 2, "--all and --limit cannot go together"},
    {{"register", "@/missing.json"},
     2,
     "@/missing.json: cannot be read: No such file or directory"},
    {{"register", "@"}, 2, "@: cannot be read: Is a directory"},
    {{"register", "@/syntax.json"}, 2, "@/syntax.json: line 2, column 9: "},
    {{"send", "@/class.json", "@"}, 2, "@: cannot be read: Is a directory"},
    // Every command that talks to the service says why it could not.
    {{"--endpoint-dir", "@/run", "documents"},
     1,
     "GenericError: no service listens on the endpoint (is zelvo-analyticsd running? see "
     "--endpoint-dir) (RPC code 1722)\n  endpoint tried: @/run/ZelvoAnalyticsRpcEndpoint"},
    {{"--endpoint-dir", "@/run", "consent", "get"}, 1, "GenericError: no service listens"},
    {{"--endpoint-dir", "@/run", "consent", "set", "marketing=Accepted"},
     1,
     "GenericError: no service listens"},
    {{"--endpoint-dir", "@/run", "status"}, 1, "does not answer (GenericError: no service listens"},
    {{"--endpoint-dir", "@/run", "send", "--no-register", "@/class.json", "@/events.jsonl"},
     1,
     "events.jsonl:1: refused by the library: MalformedJson: the line is not a JSON object "
     "with at least one member (column 7: "},
};

// Puts dir in place of each "@". The search starts again at the beginning of the text after each
// replacement, so dir must hold no "@" itself, or the loop would never end.
std::string Substitute(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
  return text;
}

TEST(CliCases, EachCommandLineGivesItsStatusAndSaysWhy) {
  // mkdtemp writes the folder's name over the six X's, so this must be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/zelvo-cli-cases-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/syntax.json") << "{\"name\": \"x\",\n  \"id\": }\n";
  std::ofstream(dir + "/class.json")
      << R"({"name": "C", "id": "c", "version": "1", "fields": [{"id": "n", "type": "integer"}]})";
  // The closing brace stands where the value should be, as the seventh character, which gives the
  // "column 7" of the last case.
  std::ofstream(dir + "/events.jsonl") << "{\"n\": }";  // a last line with no line break
  // The value is copied, since a pointer from getenv may no longer hold once the variable is
  // changed; afterwards the pointer only tells whether the variable was set at all.
  const char* previous = std::getenv("PARLEN_RPC_DIR");
  const std::string saved = previous ? previous : "";
  for (const CliCase& c : kCases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Substitute(a, dir));
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    // Expectations, not assertions: a failing case must not keep the later ones from running, nor
    // skip the restoring and removing below.
    EXPECT_EQ(RunCommandLine(args, out, err), c.exitStatus) << out.str() << err.str();
    EXPECT_NE((out.str() + err.str()).find(Substitute(c.text, dir)), std::string::npos)
        << out.str() << err.str();
  }
  if (previous) {
    ::setenv("PARLEN_RPC_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("PARLEN_RPC_DIR");
  }
  // rmdir removes only an empty folder, so each file written above must be listed here. The backup
  // cases leave no copy.db, as both fail before the copy is created.
  for (const char* f : {"/syntax.json", "/class.json", "/events.jsonl"}) {
    ::unlink((dir + f).c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace Cli
}  // namespace Zelvo
