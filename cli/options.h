// The command line of zelvo-analytics: global options, the commands, their options and their
// help texts, in one table that the parser and the help printer share.
#ifndef ZELVO_CLI_OPTIONS_H_
#define ZELVO_CLI_OPTIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo {
namespace Cli {

// Exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
// The library or the service refused the operation; the result's name was printed.
inline constexpr int kExitFailure = 1;
// The command line or an input file could not be used; nothing was sent.
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kDefaultAppName = "zelvo-analytics";

struct Invocation;
// Runs one command: its results to out, its complaints to err; returns the exit status.
using CommandRunner = int (*)(const Invocation& inv, std::ostream& out, std::ostream& err);

struct OptionSpec {
  std::string_view name;       // without the leading "--"
  std::string_view valueName;  // empty for a flag
  std::string help;            // continuation lines are indented by the printer
};

struct CommandSpec {
  std::string_view name;  // "send", "consent get"
  std::string_view arguments;
  std::string_view summary;
  std::string_view details;
  std::vector<OptionSpec> options;
  std::size_t minArguments;
  std::size_t maxArguments;  // SIZE_MAX: no limit
  CommandRunner run;
};

// The options that every command takes.
const std::vector<OptionSpec>& GlobalOptions();
// Every command, in the order of the overview.
const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(std::string_view name);

// One parsed command line.
struct Invocation {
  // The command's name as in CommandSpec ("consent set"); empty when none was given.
  std::string command;
  // Options by name (without "--"); a flag holds an empty value.
  std::map<std::string, std::string> options;
  std::vector<std::string> arguments;
  bool help = false;
  bool version = false;

  bool Has(std::string_view name) const { return options.count(std::string(name)) != 0; }
  // The option's value, or fallback when it was not given.
  std::string Get(std::string_view name, std::string_view fallback = {}) const;
};

struct ParseResult {
  Invocation invocation;
  // Empty when the command line is usable; otherwise what is wrong with it.
  std::string error;
};

// Reads argv[1..]. Global options may stand before or after the command; "--name=value" and
// "--name value" are the same; "--" ends the options; "-" is an argument (standard input).
// "help [COMMAND...]" is the same as "COMMAND --help".
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The overview (no command) or one command's help.
std::string HelpText(const CommandSpec* command, std::string_view version);

// The help of a command by name; for a word that begins subcommands ("consent"), the list
// of them; the overview for anything else.
std::string HelpTextFor(std::string_view name, std::string_view version);

// A whole decimal number from 1 to maximum, or nothing.
std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t maximum);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_OPTIONS_H_
