/*
 * Turns a command line into an Options structure and builds the help text that describes those
 * options. A table pairs each option name with a small function that checks its value and stores
 * it. ParseOptions walks the arguments, looks each one up in that table and stops at the first
 * error, help or version request. Nothing is printed here: outcomes and error texts go back to the
 * caller, which on Windows adds the program name and a hint to try --help. The help texts are
 * written by hand apart from the table, so a new option or a changed range has to be entered in
 * both.
 */
#include "daemon/options.h"

#include <string_view>

#include "daemon/forward/forwarder.h"
#include "util/command_line.h"

namespace Zelvo::Analytics::Daemon {

// The two branches are literals of different length that decay to const char*, so the explicit
// std::string is what makes the + after it legal. The --forward-otlp text stands outside the
// choice and is shown whatever ForwardingAvailable() answers.
std::string ForwardingUsage() {
  return std::string(
             ForwardingAvailable()
                 ? "  --forward-nats URL[,URL...]\n"
                   "                         forward every stored record to these NATS\n"
                   "                         JetStream servers (the policy's \"forward\"\n"
                   "                         section names the stream; see docs/fleet.md)\n"
                   "  --metrics HOST:PORT    serve /metrics (Prometheus text: the outbox, the "
                   "mark,\n"
                   "                         records set aside, publishes) and /health on a\n"
                   "                         loopback address, e.g. 127.0.0.1:9464\n"
                 : "  --forward-nats URL[,URL...]\n"
                   "                         not available: this build has no forwarding\n"
                   "                         (it has no NATS client)\n") +
         "  --forward-otlp URL     forward every stored record as OTLP/HTTP JSON logs to URL\n"
         "                         (https://; \"/v1/logs\" is added unless it ends so), with\n"
         "                         the bearer token of the policy's forward.token_file\n";
}

// Kept apart from UsageText so that the Windows help, which has its own text, can insert the same
// paragraph. The default for --max-memory-mb is asked of DefaultBudgetMb() on each call, so the
// help shows the figure for the running process, not a fixed one.
std::string LimitsUsage() {
  return "  --max-connections-per-process N\n"
         "                         connections one process may hold at once (default 64)\n"
         "  --max-memory-mb N      the memory budget for requests and replies being\n"
         "                         buffered and served, in MiB (default " +
         std::to_string(DefaultBudgetMb()) +
         " here: three eighths\n"
         "                         of the process's address space, at most 2048)\n";
}

std::string UsageText() {
  return "Usage: zelvo-analyticsd [OPTION]...\n"
         "The local analytics service: receives the data classes, events and consent changes of\n"
         "the applications that use the Zelvo analytics library, and stores them in SQLite.\n"
         "\n"
         "  --endpoint-dir DIR     directory of the endpoint socket (default: $PARLEN_RPC_DIR,\n"
         "                         else $XDG_RUNTIME_DIR/parlen, else /run/parlen); created\n"
         "                         with mode 0700 when missing\n"
         "  --db FILE              the database (default:\n"
         "                         $XDG_STATE_HOME/zelvo-analytics/analytics.db, else\n"
         "                         ~/.local/state/zelvo-analytics/analytics.db)\n"
         "  --policy FILE          the policy (JSON; see docs/policy.md); default:\n"
         "                         $XDG_CONFIG_HOME/zelvo-analytics/policy.json, else\n"
         "                         ~/.config/zelvo-analytics/policy.json; with no file there\n"
         "                         every application of this user is admitted\n"
         "  --foreground           stay in the foreground and log to stderr (otherwise the\n"
         "                         service detaches and logs to syslog, or with no syslog\n"
         "                         to $XDG_STATE_HOME/zelvo-analytics/zelvo-analyticsd.log)\n"
         "  --log-file FILE        append the log to FILE instead (reopened on SIGHUP)\n"
         "  --log-level LEVEL      error, warning, info (default) or debug\n"
         "  --idle-timeout-ms N    close connections idle for N milliseconds (default 30000)\n"
         "  --max-connections N    clients served at once (default 1024)\n" +
         LimitsUsage() +
         "  --max-db-mb N          the database's bound in MiB (default 512; 0: none): the\n"
         "                         oldest records already forwarded (without forwarding:\n"
         "                         the oldest) are deleted to stay within it\n"
         "  --keep-days N          delete such records once N days old (default 90; 0: keep)\n" +
         ForwardingUsage() +
         "  --help                 show this text and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "SIGHUP reads the policy file again (a file that is not a valid policy is refused and\n"
         "the old policy kept) and reopens the log file. SIGTERM and SIGINT stop the service.\n"
         "Under systemd (Type=notify) it reports readiness through $NOTIFY_SOCKET.\n";
}

namespace {

// What one option does with its value (empty for a flag); false and *error when the value is
// unusable.
using Apply = bool (*)(const std::string& name, std::string_view value, Options* options,
                       std::string* error);

// One row of the option table. A row either has an apply function and the outcome kRun, or a null
// apply and an outcome that ends the parsing. A row with kRun and no apply would make ParseOptions
// call a null pointer.
struct OptionRule {
  std::string_view name;
  // Decides both ways: true makes a missing value an error, false makes an attached one an error,
  // as in --foreground=1.
  bool takesValue;
  // A plain function pointer, so the lambdas in the table can't capture anything; all they need
  // comes in as arguments.
  Apply apply;
  // kRun: go on reading; kHelp, kVersion: stop there.
  ParseOutcome outcome = ParseOutcome::kRun;
};

// Shared by the path options, hence the name parameter for the error text. Only emptiness is
// checked, not whether the path exists or can be opened. On failure *target keeps its earlier
// value.
bool NonEmptyPath(const std::string& name, std::string_view value, std::string* target,
                  std::string* error) {
  if (value.empty()) {
    *error = name + " needs a non-empty value";
    return false;
  }
  *target = std::string(value);
  return true;
}

// Rows are found by exact name, so their order doesn't matter as long as names are unique. The
// numeric rows parse into a local n and store it only when it is accepted, so a refused number
// leaves the field as it was. When an option is repeated the last value wins: --db a --db b leaves
// b.
const OptionRule kOptionRules[] = {
    {"--help", false, nullptr, ParseOutcome::kHelp},
    {"-h", false, nullptr, ParseOutcome::kHelp},
    {"--version", false, nullptr, ParseOutcome::kVersion},
    {"--foreground", false,
     [](const std::string&, std::string_view, Options* o, std::string*) {
       o->foreground = true;
       return true;
     }},
    {"--endpoint-dir", true,
     [](const std::string& n, std::string_view v, Options* o, std::string* e) {
       return NonEmptyPath(n, v, &o->endpointDir, e);
     }},
    {"--db", true,
     [](const std::string& n, std::string_view v, Options* o, std::string* e) {
       return NonEmptyPath(n, v, &o->database, e);
     }},
    {"--policy", true,
     [](const std::string& n, std::string_view v, Options* o, std::string* e) {
       return NonEmptyPath(n, v, &o->policy, e);
     }},
    {"--log-file", true,
     [](const std::string& n, std::string_view v, Options* o, std::string* e) {
       return NonEmptyPath(n, v, &o->logFile, e);
     }},
    {"--log-level", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       if (ParseLogLevel(v, &o->logLevel)) return true;
       *e = "--log-level: expected error, warning, info or debug, not '" + std::string(v) + "'";
       return false;
     }},
    {"--idle-timeout-ms", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       // The upper bound is one day: 24 * 3600 * 1000 = 86400000, the figure the message spells
       // out. Change the two together.
       if (!Util::ParseWholeNumber(v, 1, 24LL * 3600 * 1000, &n)) {
         *e = "--idle-timeout-ms: expected a number of milliseconds from 1 to 86400000";
         return false;
       }
       o->idleTimeout = std::chrono::milliseconds(n);
       return true;
     }},
    {"--max-connections", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       if (!Util::ParseWholeNumber(v, 1, 1000000, &n)) {
         *e = "--max-connections: expected a number from 1 to 1000000";
         return false;
       }
       o->maxConnections = static_cast<std::size_t>(n);
       return true;
     }},
    {"--forward-nats", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       // Stored before it is checked, unlike the numbers: a refused value leaves the list empty,
       // and any list from an earlier --forward-nats is gone.
       o->forwardNats = Util::SplitList(v);
       if (!o->forwardNats.empty()) return true;
       *e = "--forward-nats needs one or more server URLs, none of them empty";
       return false;
     }},
    {"--forward-otlp", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       o->forwardOtlp = std::string(v);
       if (!o->forwardOtlp.empty()) return true;
       *e = "--forward-otlp needs a URL";
       return false;
     }},
    {"--metrics", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       o->metrics = std::string(v);
       if (!o->metrics.empty()) return true;
       *e = "--metrics needs HOST:PORT";
       return false;
     }},
    {"--max-connections-per-process", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       if (!Util::ParseWholeNumber(v, 1, 1000000, &n)) {
         *e = "--max-connections-per-process: expected a number from 1 to 1000000";
         return false;
       }
       o->maxConnectionsPerProcess = static_cast<std::size_t>(n);
       return true;
     }},
    {"--max-memory-mb", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       // 1 << 20 is the 1048576 of the message, counted in MiB, not bytes. The Windows caller
       // multiplies the stored value by 1024 * 1024 to get bytes.
       if (!Util::ParseWholeNumber(v, 64, 1 << 20, &n)) {
         *e = "--max-memory-mb: expected a number of MiB from 64 to 1048576";
         return false;
       }
       o->maxMemoryMb = static_cast<std::size_t>(n);
       return true;
     }},
    {"--max-db-mb", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       // Zero is let through here and for --keep-days because it means no limit; the other numeric
       // options refuse it.
       if (!Util::ParseWholeNumber(v, 0, 1 << 20, &n)) {
         *e = "--max-db-mb: expected a number of MiB from 0 (no bound) to 1048576";
         return false;
       }
       o->maxDbMb = n;
       return true;
     }},
    {"--keep-days", true,
     [](const std::string&, std::string_view v, Options* o, std::string* e) {
       long long n;
       if (!Util::ParseWholeNumber(v, 0, 36500, &n)) {
         *e = "--keep-days: expected a number of days from 0 (no age limit) to 36500";
         return false;
       }
       o->keepDays = n;
       return true;
     }},
};

// Returns a pointer into the static table, so it stays valid and nobody frees it; null means the
// name is unknown. The whole name must match, so abbreviations such as --foregr are not
// recognised.
const OptionRule* FindRule(std::string_view name) {
  for (const OptionRule& rule : kOptionRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

// Writes just the fields whose options are given, so *options must hold the defaults on entry.
// With any outcome but kRun it may be partly filled from the arguments read so far. *error is
// meaningful only with kError.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Util::OptionReader reader(argc, argv);
  while (reader.Next()) {
    const OptionRule* rule = FindRule(reader.Name());
    if (rule == nullptr) {
      *error = reader.Unknown();
      return ParseOutcome::kError;
    }
    const std::string name(reader.Name());
    if (!rule->takesValue && reader.HasValue()) {
      *error = name + " takes no value";
      return ParseOutcome::kError;
    }
    std::string_view value;
    if (rule->takesValue && !reader.TakeValue(&value, error)) return ParseOutcome::kError;
    // Must come before the apply call, since the help and version rows have none. Returning at
    // once also means later arguments go unread: --help --bogus gives the help, while --bogus
    // --help is an error.
    if (rule->outcome != ParseOutcome::kRun) return rule->outcome;
    if (!rule->apply(name, value, options, error)) return ParseOutcome::kError;
  }
  // One outbox, one forwarded-up-to mark: one transport at a time.
  if (!options->forwardNats.empty() && !options->forwardOtlp.empty()) {
    *error = "--forward-nats and --forward-otlp exclude each other";
    // Tested after the loop, so the two options clash in whichever order they stand.
    return ParseOutcome::kError;
  }
  // Also reached with no arguments at all, leaving every default in place. The Windows caller goes
  // on to refuse --metrics and --forward-nats itself, so kRun doesn't yet mean that the platform
  // supports what was asked.
  return ParseOutcome::kRun;
}

}  // namespace Zelvo::Analytics::Daemon
