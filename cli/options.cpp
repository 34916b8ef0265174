#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>

#include "cli/commands.h"
#include "util/command_line.h"

namespace Zelvo {
namespace Cli {

namespace {

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
const std::string kHelpOption = "--help";

// Options of a command that cannot be given together.
constexpr std::string_view kConflicts[][3] = {
    {"events", "all", "limit"},
    {"events", "follow", "summary"},
};

// The edit distance of two short words (commands), for "did you mean".
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown command 'X'", with the nearest command when one is near enough.
std::string UnknownCommand(const std::string& name) {
  std::string best;
  std::size_t bestDistance = 3;
  std::vector<std::string> names = {"help", "consent", "forward"};
  for (const CommandSpec& c : Commands()) names.emplace_back(c.name);
  for (const std::string& candidate : names) {
    const std::size_t d = Distance(name, candidate);
    if (d < bestDistance && d < candidate.size()) {
      best = candidate;
      bestDistance = d;
    }
  }
  std::string text = "unknown command '" + name + "'";
  if (!best.empty()) text += "; did you mean '" + best + "'?";
  return text;
}

// An error for options of the command that cannot go together; empty when none.
std::string ConflictingOptions(const Invocation& inv) {
  for (const auto& c : kConflicts) {
    if (inv.command == c[0] && inv.Has(c[1]) && inv.Has(c[2])) {
      return "--" + std::string(c[1]) + " and --" + std::string(c[2]) + " cannot go together";
    }
  }
  return std::string();
}

const OptionSpec* FindOption(const std::vector<OptionSpec>& options, std::string_view name) {
  for (const OptionSpec& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

void AppendOptions(const std::vector<OptionSpec>& options, std::string* out) {
  for (const OptionSpec& option : options) {
    std::string left = "  --" + std::string(option.name);
    if (!option.valueName.empty()) left += " " + std::string(option.valueName);
    if (left.size() < 26) {
      left.resize(26, ' ');
    } else {
      left += "\n" + std::string(26, ' ');
    }
    // Continuation lines of the help line up under its first line.
    std::string help;
    for (char c : option.help) {
      help += c;
      if (c == '\n') help += std::string(26, ' ');
    }
    *out += left + help + "\n";
  }
}

}  // namespace

const std::vector<OptionSpec>& GlobalOptions() {
  static const std::vector<OptionSpec> options = {
      {"app", "NAME", "the application's name (default \"zelvo-analytics\")"},
      {"app-version", "VERSION", "the application's version (default: this tool's version)"},
      {"user-id", "GUID",
       "the user id, a braced GUID {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\n"
       "(default: a new id for every batch)"},
      {"endpoint-dir", "DIR",
       "where the service's endpoint is (default $PARLEN_RPC_DIR,\n"
       "else $XDG_RUNTIME_DIR/parlen, else /run/parlen)"},
      {"help", "", "show the help of the command"},
      {"version", "", "show the tool's version"},
  };
  return options;
}

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"register",
       "SCHEMA.json",
       "announce a data class to the service",
       "Registers the data class that SCHEMA.json describes:\n"
       "\n"
       "  {\"name\": \"Page view\", \"id\": \"PageView\", \"version\": \"1\",\n"
       "   \"fields\": [{\"name\": \"Page\", \"id\": \"page\", \"type\": \"string(40)\",\n"
       "               \"nullable\": false}]}\n"
       "\n"
       "\"type\" is \"integer\" (a whole number in the signed 32-bit range) or any text\n"
       "whose first number is the longest value the field accepts (\"string(40)\");\n"
       "\"nullable\" is a boolean or the text \"true\"/\"false\" (default true); \"name\"\n"
       "of a field defaults to its id.\n",
       {},
       1,
       1,
       RunRegister},
      {"send",
       "SCHEMA.json [EVENTS.jsonl|-]",
       "check events against a data class and send them",
       "Reads one event per line (a JSON object of field values) from EVENTS.jsonl,\n"
       "or from standard input when it is \"-\" or absent; blank lines are skipped.\n"
       "Each event is checked by the library against the data class of SCHEMA.json\n"
       "and queued; every N queued events go to the service as one batch.\n"
       "\n"
       "Each refused line is reported on standard error as FILE:LINE: and the\n"
       "result's name. The service refuses a whole batch when one of its events\n"
       "does not pass; the batch is then sent again one event at a time, so that\n"
       "every refused line is named and the others are stored.\n"
       "\n"
       "The data class is registered first (so that the events carry its version)\n"
       "unless --no-register is given. Exits 0 when every event was accepted.\n",
       {{"batch-size", "N", "events per batch (default 100)"},
        {"no-register", "", "do not register the data class first"},
        {"no-progress", "", "no progress bar, even on a terminal"},
        {"json", "", "the summary as one JSON object"}},
       1,
       2,
       RunSend},
      {"consent get",
       "",
       "show the user's consent record",
       "Shows the consent record that the service holds for this device and user:\n"
       "the device facts, the privacy documents and the three processing\n"
       "permissions.\n",
       {{"json", "", "the record as one JSON object, as the service sends it"}},
       0,
       0,
       RunConsentGet},
      {"consent set",
       "PERMISSION=VALUE...",
       "change the user's processing permissions",
       "Changes the processing permissions. PERMISSION is marketing, support or\n"
       "product_enhancement; VALUE is Accepted, Rejected or Unknown (any letter\n"
       "case). Permissions that are not named keep the value the service holds.\n"
       "\n"
       "  zelvo-analytics consent set marketing=Accepted support=Rejected\n",
       {},
       1,
       kAny,
       RunConsentSet},
      {"documents",
       "",
       "show the addresses of the privacy documents",
       "Shows the addresses of the privacy, warranty and telemetry documents that\n"
       "the service names.\n",
       {{"json", "", "the addresses as one JSON object"}},
       0,
       0,
       RunDocuments},
      {"events",
       "",
       "show the events that the service stored",
       "Reads the service's database (read only) and shows the events it stored,\n"
       "oldest first, with their application, data class and session. With --app\n"
       "only that application's events are shown. The service does not have to be\n"
       "running.\n",
       {{"db", "FILE",
         "the service's database (default\n"
         "$XDG_STATE_HOME/zelvo-analytics/analytics.db or\n"
         "~/.local/state/zelvo-analytics/analytics.db; on Windows\n"
         "%LOCALAPPDATA%\\ZelvoAnalytics\\analytics.db)"},
        {"data-class", "ID", "only events of this data class"},
        {"session", "ID", "only events of this session id"},
        {"limit", "N", "only the last N events (default 50)"},
        {"all", "", "every event, without a limit"},
        {"json", "",
         "one JSON object per event, nothing else: id, application,\n"
         "session_id, position, data_class, version, event_time,\n"
         "received_at and the stored record"},
        {"follow", "", "then keep showing the events stored from then on, until Ctrl-C"},
        {"summary", "",
         "counts per application and data class instead (with --json:\n"
         "one JSON object per data class and version)"}},
       0,
       0,
       RunEvents},
      {"status",
       "",
       "show whether a service answers and what its database holds",
       "Shows the endpoint where the tool looks for the service, whether a service\n"
       "answers there (and the pid and version of the service that holds the\n"
       "database), the database and what it holds. Exits 0 when a service answers,\n"
       "1 when none does.\n",
       {{"db", "FILE", "the service's database (default as for 'events')"},
        {"json", "", "all of it as one JSON object"}},
       0,
       0,
       RunStatus},
      {"backup",
       "COPY",
       "copy the service's database while the service runs",
       "Copies the service's database into the new file COPY with SQLite's online\n"
       "backup: one consistent snapshot, taken while the service goes on storing\n"
       "(what it commits meanwhile is not in the copy). COPY must not exist; it is\n"
       "made readable by this user only. To restore, stop the service and put the\n"
       "copy in place of the database (see docs/service.md, \"Backup and upgrade\").\n",
       {{"db", "FILE", "the service's database (default as for 'events')"}},
       1,
       1,
       RunBackup},
      {"forward status",
       "",
       "show how far forwarding to NATS has come",
       "Reads the service's database (read only) and shows its forwarding: the\n"
       "NATS connection as the service last recorded it, the outbox (records\n"
       "stored and not yet acknowledged by the JetStream stream) and the last\n"
       "record forwarded. See docs/fleet.md.\n",
       {{"db", "FILE",
         "the service's database (default\n"
         "$XDG_STATE_HOME/zelvo-analytics/analytics.db or\n"
         "~/.local/state/zelvo-analytics/analytics.db)"},
        {"json", "", "all of it as one JSON object"}},
       0,
       0,
       RunForwardStatus},
      DashboardCommand(),
  };
  return commands;
}

const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& command : Commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string Invocation::Get(std::string_view name, std::string_view fallback) const {
  auto it = options.find(std::string(name));
  return it == options.end() ? std::string(fallback) : it->second;
}

namespace {

// The parser's state between words of the command line.
class CommandLineReader {
 public:
  explicit CommandLineReader(const std::vector<std::string>& args) : args_(args) {}

  // Reads every word; false with result_.error set at the first that cannot be used.
  bool ReadAll() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = !optionsEnded_ && args_[i_] == "-h" ? kHelpOption : args_[i_];
      if (!optionsEnded_ && arg == "--") {
        optionsEnded_ = true;
        continue;
      }
      if (!optionsEnded_ && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        if (!readOption(arg.substr(2))) return false;
        continue;
      }
      if (!optionsEnded_ && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        return fail("unknown option " + arg);
      }
      if (!readWord(arg)) return false;
    }
    return finish();
  }
  ParseResult& Result() { return result_; }

 private:
  bool fail(std::string message) {
    result_.error = std::move(message);
    return false;
  }

  // "--name", "--name=value" or "--name value".
  bool readOption(std::string name) {
    Invocation& inv = result_.invocation;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* option = FindOption(GlobalOptions(), name);
    if (option == nullptr && command_ != nullptr) option = FindOption(command_->options, name);
    if (option == nullptr) {
      return fail("unknown option --" + name +
                  (command_ ? " for '" + std::string(command_->name) + "'" : std::string()));
    }
    if (option->valueName.empty()) {
      if (value) return fail("--" + name + " takes no value");
      if (name == "help") {
        inv.help = true;
      } else if (name == "version") {
        inv.version = true;
      } else {
        inv.options[name];
      }
      return true;
    }
    if (!value) {
      if (i_ + 1 >= args_.size()) return fail("--" + name + " needs a value");
      value = args_[++i_];
    }
    inv.options[name] = *value;
    return true;
  }

  // A word: the command, its subcommand, or an argument.
  bool readWord(const std::string& arg) {
    Invocation& inv = result_.invocation;
    if (command_ != nullptr) {
      if (helpCommand_) return fail("'help' takes one command");
      inv.arguments.push_back(arg);
      return true;
    }
    const std::string name = wantSubcommand_ ? inv.command + " " + arg : arg;
    if (!wantSubcommand_ && !helpCommand_ && name == "help") {
      helpCommand_ = true;
      return true;
    }
    if (!wantSubcommand_ && (name == "consent" || name == "forward")) {
      inv.command = name;
      wantSubcommand_ = true;
      return true;
    }
    command_ = FindCommand(name);
    if (command_ == nullptr) {
      return fail(wantSubcommand_ ? "unknown command '" + name +
                                        (inv.command == "forward" ? "' (forward status)"
                                                                  : "' (consent get, consent set)")
                                  : UnknownCommand(name));
    }
    inv.command = name;
    wantSubcommand_ = false;
    return true;
  }

  // What the whole line must have: a command, and as many arguments as it takes.
  bool finish() {
    Invocation& inv = result_.invocation;
    if (helpCommand_) inv.help = true;
    if (inv.help || inv.version) return true;
    if (wantSubcommand_) {
      return fail(inv.command == "forward" ? "'forward' needs a subcommand: status"
                                           : "'consent' needs a subcommand: get or set");
    }
    if (command_ == nullptr) return fail("no command given");
    if (inv.arguments.size() < command_->minArguments) {
      return fail("'" + std::string(command_->name) + "' needs " +
                  (command_->arguments.empty() ? std::string("no arguments")
                                               : std::string(command_->arguments)));
    }
    if (inv.arguments.size() > command_->maxArguments) {
      return fail("too many arguments for '" + std::string(command_->name) + "'");
    }
    if (std::string conflict = ConflictingOptions(inv); !conflict.empty()) return fail(conflict);
    return true;
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  ParseResult result_;
  const CommandSpec* command_ = nullptr;
  bool wantSubcommand_ = false;  // "consent" alone, waiting for its subcommand
  bool helpCommand_ = false;
  bool optionsEnded_ = false;
};

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  CommandLineReader reader(args);
  reader.ReadAll();
  return std::move(reader.Result());
}

std::string HelpText(const CommandSpec* command, std::string_view version) {
  std::string out;
  if (command == nullptr) {
    out += "zelvo-analytics " + std::string(version) +
           ": try data classes, events and consent against the local analytics\n"
           "service (zelvo-analyticsd), as an application would.\n\n"
           "Usage: zelvo-analytics [OPTIONS] COMMAND [ARGUMENTS]\n\nCommands:\n";
    for (const CommandSpec& c : Commands()) {
      std::string left = "  " + std::string(c.name);
      left.resize(std::max<std::size_t>(16, left.size() + 2), ' ');
      out += left + std::string(c.summary) + "\n";
    }
    out += "\nOptions (of every command):\n";
    AppendOptions(GlobalOptions(), &out);
    out +=
        "\nExit status: 0 on success; 1 when the library or the service refused\n"
        "(the result's name is printed); 2 when the command line or an input file\n"
        "cannot be used.\n\n"
        "'zelvo-analytics COMMAND --help' shows the help of one command.\n";
    return out;
  }
  out += "Usage: zelvo-analytics [OPTIONS] " + std::string(command->name);
  if (!command->options.empty()) out += " [" + std::string(command->name) + " OPTIONS]";
  if (!command->arguments.empty()) out += " " + std::string(command->arguments);
  std::string summary(command->summary);
  if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(summary[0]));
  out += "\n\n" + summary + ".\n\n" + std::string(command->details);
  if (!command->options.empty()) {
    out += "\nOptions of '" + std::string(command->name) + "':\n";
    AppendOptions(command->options, &out);
  }
  out += "\nOptions of every command:\n";
  AppendOptions(GlobalOptions(), &out);
  return out;
}

std::string HelpTextFor(std::string_view name, std::string_view version) {
  if (const CommandSpec* command = FindCommand(name)) return HelpText(command, version);
  // A word that only begins commands ("consent"): its subcommands.
  std::string list;
  for (const CommandSpec& c : Commands()) {
    if (name.empty() || c.name.substr(0, name.size() + 1) != std::string(name) + " ") continue;
    std::string left = "  " + std::string(c.name);
    left.resize(std::max<std::size_t>(16, left.size() + 2), ' ');
    list += left + std::string(c.summary) + "\n";
  }
  if (list.empty()) return HelpText(nullptr, version);
  std::string out = "Usage: zelvo-analytics [OPTIONS] " + std::string(name) +
                    " SUBCOMMAND [ARGUMENTS]\n\nSubcommands:\n" + list;
  out += "\n'zelvo-analytics " + std::string(name) +
         " SUBCOMMAND --help' shows the help of one of them.\n";
  return out;
}

std::optional<std::uint64_t> ParseCount(std::string_view text, std::uint64_t maximum) {
  const auto max = static_cast<long long>(
      std::min<std::uint64_t>(maximum, std::numeric_limits<long long>::max()));
  long long value = 0;
  if (!Analytics::Util::ParseWholeNumber(text, 1, max, &value)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace Cli
}  // namespace Zelvo
