/*
 * Turns the command line into an Options value, maps part of it to the engine's ServerOptions, and
 * builds the text of --help. Parsing is driven by one table that ties each option's name to a
 * typed reader for a member of Options; Util::ReadOptions walks the arguments with it, and
 * ParseOptions then adds the one check that spans two options. The help is assembled from pieces,
 * because some lines depend on the build and on the memory of the process. The table, the help and
 * the defaults in Options are separate, so a change to an option usually touches all three.
 */
#include "daemon/config/options.h"

namespace Zelvo::Analytics::Daemon {

// Copies just the four settings named here; whatever else ServerOptions holds keeps its own
// default.
ServerOptions ServerOptionsOf(const Options& options) {
  ServerOptions serverOptions;
  serverOptions.idleTimeout = options.idleTimeout;
  serverOptions.maxConnections = options.maxConnections;
  serverOptions.maxConnectionsPerProcess = options.maxConnectionsPerProcess;
  // The option is in MiB and the engine counts bytes: the smallest accepted value, 64, becomes
  // 67108864.
  serverOptions.maxMemory = options.maxMemoryMb * 1024 * 1024;
  return serverOptions;
}

// The conditional yields a plain character pointer, so it is wrapped in std::string before the +
// that follows; two C strings cannot be added. The --forward-otlp lines stand outside the
// conditional and are therefore shown in both cases.
std::string ForwardingUsage(bool forwardingAvailable) {
  return std::string(
             forwardingAvailable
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

// The memory default comes from DefaultBudgetMb(), the call that also initialises
// Options::maxMemoryMb, so the help shows the value this process would use. The 64 connections are
// typed into the text and have to follow Options::maxConnectionsPerProcess by hand.
std::string LimitsUsage() {
  return "  --max-connections-per-process N\n"
         "                         connections one process may hold at once (default 64)\n"
         "  --max-memory-mb N      the memory budget for requests and replies being\n"
         "                         buffered and served, in MiB (default " +
         std::to_string(DefaultBudgetMb()) +
         " here: three eighths\n"
         "                         of the process's address space, at most 2048)\n";
}

// LimitsUsage() and ForwardingUsage() return std::string, which is what lets the literals around
// them be joined with +. The idle timeout of 30000 and the 1024 connections repeat the
// initialisers in Options: change them in both places.
std::string UsageText(bool forwardingAvailable) {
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
         ForwardingUsage(forwardingAvailable) +
         "  --help                 show this text and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "SIGHUP reads the policy file again (a file that is not a valid policy is refused and\n"
         "the old policy kept) and reopens the log file. SIGTERM and SIGINT stop the service.\n"
         "Under systemd (Type=notify) it reports readiness through $NOTIFY_SOCKET.\n";
}

namespace {

namespace Read = Util::OptionReaders;

// Named arrays, because a string literal cannot be a template argument and the readers below take
// their message as one. Each text spells out the bounds of its row in kOptionRules and must change
// with them: 86400000 is the 24 * 3600 * 1000 of --idle-timeout-ms, and 1048576 is 1 << 20.
constexpr char kIdleTimeout[] = "expected a number of milliseconds from 1 to 86400000";
constexpr char kMemoryMb[] = "expected a number of MiB from 64 to 1048576";
constexpr char kDbMb[] = "expected a number of MiB from 0 (no bound) to 1048576";
constexpr char kKeepDays[] = "expected a number of days from 0 (no age limit) to 36500";
// A noun, not a whole message: it completes the reader's sentence, as in "--forward-otlp needs a
// URL".
constexpr char kUrl[] = "a URL";
constexpr char kHostPort[] = "HOST:PORT";

// A new option needs a row here, a member in Options and its lines in the help. Number takes the
// lowest and highest accepted value, both included; a row without a text of its own, such as
// --max-connections, reports "expected a number from 1 to 1000000". --help and --version have no
// row, since ReadOptions answers them through its outcome.
const Util::OptionRule<Options> kOptionRules[] = {
    {"--foreground", Read::Flag<&Options::foreground>},
    {"--endpoint-dir", Read::Text<&Options::endpointDir>},
    {"--db", Read::Text<&Options::database>},
    {"--policy", Read::Text<&Options::policy>},
    {"--log-file", Read::Text<&Options::logFile>},
    {"--log-level", Read::Choice<&Options::logLevel, ParseLogLevel, kLogLevelChoices>},
    {"--idle-timeout-ms", Read::Number<&Options::idleTimeout, 1, 24LL * 3600 * 1000, kIdleTimeout>},
    {"--max-connections", Read::Number<&Options::maxConnections, 1, 1000000>},
    {"--forward-nats", Read::UrlList<&Options::forwardNats>},
    {"--forward-otlp", Read::Text<&Options::forwardOtlp, kUrl>},
    {"--metrics", Read::Text<&Options::metrics, kHostPort>},
    {"--max-connections-per-process", Read::Number<&Options::maxConnectionsPerProcess, 1, 1000000>},
    {"--max-memory-mb", Read::Number<&Options::maxMemoryMb, 64, 1 << 20, kMemoryMb>},
    {"--max-db-mb", Read::Number<&Options::maxDbMb, 0, 1 << 20, kDbMb>},
    {"--keep-days", Read::Number<&Options::keepDays, 0, 36500, kKeepDays>},
};

}  // namespace

// An outcome other than kRun is passed on unchanged, so a request for help or the version is not
// subject to the check on the two transports.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  const ParseOutcome outcome = Util::ReadOptions(argc, argv, kOptionRules, options, error);
  if (outcome != ParseOutcome::kRun) return outcome;
  // One outbox, one forwarded-up-to mark: one transport at a time.
  if (!options->forwardNats.empty() && !options->forwardOtlp.empty()) {
    *error = "--forward-nats and --forward-otlp exclude each other";
    // By now *options holds both forwarding values, so a caller must go by the outcome and not use
    // the options after an error.
    return ParseOutcome::kError;
  }
  // Reached with at most one of the two transports set; with neither, nothing is forwarded.
  return ParseOutcome::kRun;
}

}  // namespace Zelvo::Analytics::Daemon
