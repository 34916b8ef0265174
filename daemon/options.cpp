#include "daemon/options.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace Zelvo::Analytics::Daemon {
namespace {

bool ParseCount(std::string_view text, long long min, long long max, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

bool ParseLevel(std::string_view text, LogLevel* level) {
  if (text == "error")
    *level = LogLevel::kError;
  else if (text == "warning")
    *level = LogLevel::kWarning;
  else if (text == "info")
    *level = LogLevel::kInfo;
  else if (text == "debug")
    *level = LogLevel::kDebug;
  else
    return false;
  return true;
}

}  // namespace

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
         "  --policy FILE          the policy (JSON; see docs/policy.md); without one every\n"
         "                         application of this user is admitted\n"
         "  --foreground           stay in the foreground and log to stderr (otherwise the\n"
         "                         service detaches and logs to syslog, or with no syslog\n"
         "                         to $XDG_STATE_HOME/zelvo-analytics/zelvo-analyticsd.log)\n"
         "  --log-file FILE        append the log to FILE instead (reopened on SIGHUP)\n"
         "  --log-level LEVEL      error, warning, info (default) or debug\n"
         "  --idle-timeout-ms N    close connections idle for N milliseconds (default 30000)\n"
         "  --max-connections N    clients served at once (default 1024)\n"
         "  --help                 show this text and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "SIGHUP reads the policy file again (a file that is not a valid policy is refused and\n"
         "the old policy kept) and reopens the log file. SIGTERM and SIGINT stop the service.\n"
         "Under systemd (Type=notify) it reports readiness through $NOTIFY_SOCKET.\n";
}

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasValue = false;
    // --name=value as well as --name value.
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      const auto eq = arg.find('=');
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    auto takeValue = [&](std::string_view* out) {
      if (hasValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto noValue = [&] {
      if (!hasValue) return true;
      *error = std::string(arg) + " takes no value";
      return false;
    };

    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return ParseOutcome::kError;
      return ParseOutcome::kHelp;
    } else if (arg == "--version") {
      if (!noValue()) return ParseOutcome::kError;
      return ParseOutcome::kVersion;
    } else if (arg == "--foreground") {
      if (!noValue()) return ParseOutcome::kError;
      options->foreground = true;
    } else if (arg == "--endpoint-dir" || arg == "--db" || arg == "--policy" ||
               arg == "--log-file") {
      if (!takeValue(&v)) return ParseOutcome::kError;
      if (v.empty()) {
        *error = std::string(arg) + " needs a non-empty value";
        return ParseOutcome::kError;
      }
      std::string& target = arg == "--endpoint-dir" ? options->endpointDir
                            : arg == "--db"         ? options->database
                            : arg == "--policy"     ? options->policy
                                                    : options->logFile;
      target = std::string(v);
    } else if (arg == "--log-level") {
      if (!takeValue(&v)) return ParseOutcome::kError;
      if (!ParseLevel(v, &options->logLevel)) {
        *error =
            "--log-level: expected error, warning, info or debug, not '" + std::string(v) + "'";
        return ParseOutcome::kError;
      }
    } else if (arg == "--idle-timeout-ms") {
      long long n;
      if (!takeValue(&v)) return ParseOutcome::kError;
      if (!ParseCount(v, 1, 24LL * 3600 * 1000, &n)) {
        *error = "--idle-timeout-ms: expected a number of milliseconds from 1 to 86400000";
        return ParseOutcome::kError;
      }
      options->idleTimeout = std::chrono::milliseconds(n);
    } else if (arg == "--max-connections") {
      long long n;
      if (!takeValue(&v)) return ParseOutcome::kError;
      if (!ParseCount(v, 1, 1000000, &n)) {
        *error = "--max-connections: expected a number from 1 to 1000000";
        return ParseOutcome::kError;
      }
      options->maxConnections = static_cast<std::size_t>(n);
    } else {
      *error = "unknown argument '" + std::string(argv[i]) + "'";
      return ParseOutcome::kError;
    }
  }
  return ParseOutcome::kRun;
}

std::string DefaultDatabasePath(const char* xdgStateHome, const char* home) {
  if (xdgStateHome != nullptr && *xdgStateHome == '/') {
    return std::string(xdgStateHome) + "/zelvo-analytics/analytics.db";
  }
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/zelvo-analytics/analytics.db";
  }
  return std::string();
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base(cwd);
  if (base.back() != '/') base += '/';
  return base + path;
}

std::string DefaultLogPath(const char* xdgStateHome, const char* home) {
  std::string path = DefaultDatabasePath(xdgStateHome, home);
  if (path.empty()) return path;
  return path.substr(0, path.rfind('/') + 1) + "zelvo-analyticsd.log";
}

}  // namespace Zelvo::Analytics::Daemon
