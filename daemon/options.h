// The command line of zelvo-analyticsd.
#ifndef ZELVO_DAEMON_OPTIONS_H_
#define ZELVO_DAEMON_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "daemon/log.h"

namespace Zelvo::Analytics::Daemon {

struct Options {
  std::string endpointDir;  // empty: as the client resolves it
  std::string database;     // empty: $XDG_STATE_HOME/zelvo-analytics/analytics.db
  std::string policy;       // empty: no policy file (every application of this user)
  std::string logFile;      // empty: stderr in the foreground, else syslog (or DefaultLogPath)
  bool foreground = false;
  LogLevel logLevel = LogLevel::kInfo;
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxConnections = 1024;
};

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Reads argv[1..argc-1]. kError with a message in *error for an unknown option, a missing or
// bad value, or a stray argument.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The text of --help.
std::string UsageText();

// The database path when --db is not given, from the environment values given (nullptr or
// empty counts as unset): xdgStateHome/zelvo-analytics/analytics.db, else
// home/.local/state/zelvo-analytics/analytics.db; empty when both are unset. A relative
// XDG_STATE_HOME is ignored, as the XDG base directory rules ask.
std::string DefaultDatabasePath(const char* xdgStateHome, const char* home);

// path made absolute against the working directory (the service leaves it for "/" when it
// detaches); unchanged when it is absolute already or the working directory cannot be read.
std::string AbsolutePath(const std::string& path);

// Where a detached service logs when there is no syslog to take its lines: zelvo-analyticsd.log
// in the directory that DefaultDatabasePath names; empty when that is empty.
std::string DefaultLogPath(const char* xdgStateHome, const char* home);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_OPTIONS_H_
